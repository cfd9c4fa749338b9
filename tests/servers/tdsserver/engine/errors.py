"""Server errors the engine reports, with SQL Server's numbers, classes and texts.

A SqlError travels up to the statement loop, which turns it into an ERROR (or INFO)
event. `batch_abort` marks errors that stop the rest of the batch (compile errors, names
that do not resolve, conversion failures; any error under XACT_ABORT ON).
"""
from __future__ import annotations


class SqlError(Exception):
    def __init__(self, number, severity, text, state=1, line=None, batch_abort=False):
        super().__init__(text)
        self.number = number
        self.severity = severity
        self.text = text
        self.state = state
        self.line = line
        self.batch_abort = batch_abort
        self.level = None  # execution level (batch 0, procedure 1, ...) where it was raised


# number -> (severity, state, format). Formats take %-style arguments; outside text is
# only ever passed as an argument, never used as the format itself.
MESSAGES = {
    102: (15, 1, "Incorrect syntax near '%s'."),
    105: (15, 1, "Unclosed quotation mark after the character string '%s'."),
    109: (15, 1, "There are more columns in the INSERT statement than values specified in the "
                 "VALUES clause. The number of values in the VALUES clause must match the number "
                 "of columns specified in the INSERT statement."),
    110: (15, 1, "There are fewer columns in the INSERT statement than values specified in the "
                 "VALUES clause. The number of values in the VALUES clause must match the number "
                 "of columns specified in the INSERT statement."),
    113: (15, 1, "Missing end comment mark '*/'."),
    132: (15, 1, "The label '%s' has already been declared. Label names must be unique within a query batch "
                 "or stored procedure."),
    133: (15, 1, "A GOTO statement references the label '%s' but the label has not been declared."),
    134: (15, 1, "The variable name '%s' has already been declared. Variable names must be unique "
                 "within a query batch or stored procedure."),
    137: (15, 2, 'Must declare the scalar variable "%s".'),
    156: (15, 1, "Incorrect syntax near the keyword '%s'."),
    174: (15, 1, "The %s function requires %d argument(s)."),
    195: (15, 10, "'%s' is not a recognized built-in function name."),
    207: (16, 1, "Invalid column name '%s'."),
    208: (16, 1, "Invalid object name '%s'."),
    209: (16, 1, "Ambiguous column name '%s'."),
    213: (16, 1, "Column name or number of supplied values does not match table definition."),
    220: (16, 2, "Arithmetic overflow error for data type %s, value = %s."),
    241: (16, 1, "Conversion failed when converting date and/or time from character string."),
    242: (16, 3, "The conversion of a %s data type to a %s data type resulted in an out-of-range value."),
    243: (16, 1, "Type %s is not a defined system type."),
    245: (16, 1, "Conversion failed when converting the %s value '%s' to data type %s."),
    263: (16, 1, "Must specify table to select from."),
    264: (16, 1, "The column name '%s' is specified more than once in the SET clause or column list "
                 "of an INSERT. A column cannot be assigned more than one value in the same clause."),
    272: (16, 1, "Cannot update a timestamp column."),
    273: (16, 1, "Cannot insert an explicit value into a timestamp column. Use INSERT with a column list to "
                 "exclude the timestamp column, or insert a DEFAULT into the timestamp column."),
    2738: (16, 2, "A table can only have one timestamp column. Because table '%s' already has one, the "
                  "column '%s' cannot be added."),
    325: (15, 1, "Incorrect syntax near '%s'."),
    515: (16, 2, "Cannot insert the value NULL into column '%s', table '%s'; column does not allow "
                 "nulls. %s fails."),
    517: (16, 3, "Adding a value to a '%s' column caused an overflow."),
    529: (16, 2, "Explicit conversion from data type %s to %s is not allowed."),
    544: (16, 1, "Cannot insert explicit value for identity column in table '%s' when "
                 "IDENTITY_INSERT is set to OFF."),
    545: (16, 1, "Explicit value must be specified for identity column in table '%s' either when "
                 "IDENTITY_INSERT is set to ON or when a replication user is inserting into a NOT "
                 "FOR REPLICATION identity column."),
    911: (16, 1, "Database '%s' does not exist. Make sure that the name is entered correctly."),
    1222: (16, 51, "Lock request time out period exceeded."),
    1750: (16, 0, "Could not create constraint or index. See previous errors."),
    2627: (14, 1, "Violation of PRIMARY KEY constraint '%s'. Cannot insert duplicate key in object "
                  "'%s'. The duplicate key value is (%s)."),
    2628: (16, 1, "String or binary data would be truncated in table '%s', column '%s'. "
                  "Truncated value: '%s'."),
    2714: (16, 6, "There is already an object named '%s' in the database."),
    2715: (16, 6, "Column, parameter, or variable #%d: Cannot find data type %s."),
    2812: (16, 62, "Could not find stored procedure '%s'."),
    3701: (11, 5, "Cannot drop the table '%s', because it does not exist or you do not have permission."),
    3902: (16, 1, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."),
    3903: (16, 1, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION."),
    8101: (16, 1, "An explicit value for the identity column in table '%s' can only be specified "
                  "when a column list is used and IDENTITY_INSERT is ON."),
    8107: (16, 1, "IDENTITY_INSERT is already ON for table '%s'. Cannot perform SET operation for "
                  "table '%s'."),
    8114: (16, 5, "Error converting data type %s to %s."),
    8115: (16, 2, "Arithmetic overflow error converting %s to data type %s."),
    8116: (16, 1, "Argument data type %s is invalid for argument %d of %s function."),
    8117: (16, 1, "Operand data type %s is invalid for %s operator."),
    8120: (16, 1, "Column '%s' is invalid in the select list because it is not contained in either "
                  "an aggregate function or the GROUP BY clause."),
    8134: (16, 1, "Divide by zero error encountered."),
    8152: (16, 30, "String or binary data would be truncated."),
    8169: (16, 2, "Conversion failed when converting from a character string to uniqueidentifier."),
    206: (16, 2, "Operand type clash: %s is incompatible with %s"),
    402: (16, 1, "The data types %s and %s are incompatible in the %s operator."),
    512: (16, 1, "Subquery returned more than 1 value. This is not permitted when the subquery "
                 "follows =, !=, <, <= , >, >= or when the subquery is used as an expression."),
    1013: (16, 1, "The objects \"%s\" and \"%s\" in the FROM clause have duplicate exposed names. "
                  "Use correlation names to distinguish them."),
    1087: (15, 2, "Must declare the table variable \"%s\"."),
    4145: (15, 1, "An expression of non-boolean type specified in a context where a condition is "
                  "expected, near '%s'."),
    8003: (16, 1, "The incoming request has too many parameters. The server supports a maximum of 2100 "
                  "parameters. Reduce the number of parameters and resend the request."),
    10738: (15, 1, "The number of row value expressions in the INSERT statement exceeds the maximum allowed "
                   "number of 1000 row values."),
    1007: (15, 1, "The number '%s' is out of the range for numeric representation (maximum precision 38)."),
    2705: (16, 3, "Column names in each table must be unique. Column name '%s' in table '%s' is "
                  "specified more than once."),
    8111: (16, 1, "Cannot define PRIMARY KEY constraint on nullable column in table '%s'."),
    1702: (16, 1, "CREATE TABLE failed because column '%s' in table '%s' exceeds the maximum of "
                  "1024 columns."),
    131: (15, 2, "The size (%d) given to the %s '%s' exceeds the maximum allowed for any data type (%d)."),
    1001: (15, 1, "Line %d: Length or precision %d is invalid."),
    2750: (16, 1, "Column or parameter #%d: Specified column precision %d is greater than the "
                  "maximum precision of 38."),
    8102: (16, 1, "Cannot update identity column '%s'."),
    8110: (16, 0, "Cannot add multiple PRIMARY KEY constraints to table."),
    281: (16, 1, "%d is not a valid style number when converting from %s to a character string."),
    116: (16, 1, "Only one expression can be specified in the select list when the subquery is not "
                 "introduced with EXISTS."),
    120: (15, 1, "The select list for the INSERT statement contains fewer items than the insert list. The "
                 "number of SELECT values must match the number of INSERT columns."),
    121: (15, 1, "The select list for the INSERT statement contains more items than the insert list. The "
                 "number of SELECT values must match the number of INSERT columns."),
    141: (15, 1, "A SELECT statement that assigns a value to a variable must not be combined with "
                 "data-retrieval operations."),
    145: (15, 1, "ORDER BY items must appear in the select list if SELECT DISTINCT is specified."),
    148: (15, 1, "Incorrect time syntax in time string '%s' used with WAITFOR."),
    205: (16, 1, "All queries combined using a UNION, INTERSECT or EXCEPT operator must have an equal "
                 "number of expressions in their target lists."),
    535: (16, 1, "The datediff function resulted in an overflow. The number of dateparts separating two "
                 "date/time instances is too large. Try to use datediff with a less precise datepart."),
    537: (16, 3, "Invalid length parameter passed to the %s function."),
    3623: (16, 1, "An invalid floating point operation occurred."),
    4104: (16, 1, 'The multi-part identifier "%s" could not be bound.'),
    107: (15, 1, "The column prefix '%s' does not match with a table name or alias name used in the query."),
    8155: (16, 2, "No column name was specified for column %d of '%s'."),
    111: (15, 1, "'CREATE/ALTER PROCEDURE' or 'CREATE VIEW' must be the first statement in a query batch."),
    201: (16, 4, "Procedure or function '%s' expects parameter '%s', which was not supplied."),
    8144: (16, 2, "Procedure or function %s has too many arguments specified."),
    8145: (16, 2, "%s is not a parameter for procedure %s."),
    4108: (16, 1, "Windowed functions can only appear in the SELECT or ORDER BY clauses."),
    4112: (16, 1, "The function '%s' must have an OVER clause with ORDER BY."),
    289: (16, 1, "Cannot construct data type %s, some of the arguments have values which are not valid."),
    547: (16, 0, "%s"),
    1767: (16, 0, "Foreign key '%s' references invalid table '%s'."),
    1769: (16, 1, "Foreign key '%s' references invalid column '%s' in referencing table '%s'."),
    1776: (16, 0, "There are no primary or candidate keys in the referenced table '%s' that match the "
                  "referencing column list in the foreign key '%s'."),
    3726: (16, 1, "Could not drop object '%s' because it is referenced by a FOREIGN KEY constraint."),
    4712: (16, 1, "Cannot truncate table '%s' because it is being referenced by a FOREIGN KEY constraint."),
    8162: (16, 2, 'The formal parameter "%s" was not declared as an OUTPUT parameter, but the actual parameter '
                  "passed in requested output."),
    10700: (16, 1, 'The table-valued parameter "%s" is READONLY and cannot be modified.'),
    6401: (16, 1, "Cannot roll back %s. No transaction or savepoint of that name was found."),
    628: (16, 0, "Cannot issue SAVE TRANSACTION when there is no active transaction."),
    3732: (16, 1, "Cannot drop type '%s' because it is being referenced by object '%s'. There may be other "
                  "objects that reference this type."),
    218: (16, 1, "Could not find the type '%s'. Either it does not exist or you do not have the necessary "
                 "permission."),
    4701: (16, 1, "Cannot find the object \"%s\" because it does not exist or you do not have permissions."),
    4804: (16, 1, "%s"),
    50000: (16, 1, "%s"),
    # server cursors
    16902: (16, 1, "%s: The value of parameter '%s' is invalid."),
    16911: (16, 1, "%s: The fetch type %s cannot be used with %s cursors."),
    16929: (16, 1, "The cursor is READ ONLY."),
    16930: (16, 1, "The requested row is not in the fetch buffer."),
    16933: (16, 1, "The cursor does not include the table being modified or the table is not updatable "
                   "through the cursor."),
    16934: (16, 1, "Optimistic concurrency check failed. The row was modified outside of this cursor."),
    16954: (10, 1, "Executing SQL directly; no cursor."),
    16955: (16, 2, "Could not create an acceptable cursor."),
    16999: (16, 1, "The cursor identifier value provided (%x) is not valid."),
}

COMPILE_ERRORS = {10738, 111, 1087, 102, 105, 113, 132, 133, 134, 137, 156, 174, 195, 325, 4145, 1007, 131, 1001}
# a table or column name that does not resolve: found when the statement compiles
NAME_ERRORS = {207, 208}
# errors that end the whole batch, not only their statement
BATCH_ABORTING = COMPILE_ERRORS | NAME_ERRORS | {245}


def sql_error(number, *args, line=None, severity=None, state=None):
    sev, st, fmt = MESSAGES[number]
    text = fmt % args if args else fmt
    return SqlError(number, sev if severity is None else severity, text,
                    st if state is None else state, line, batch_abort=number in BATCH_ABORTING)
