"""The module object: its attributes in their order, the DB-API values, the
exception classes and the documentation texts."""

import pytest

FUNCTIONS = ["connect", "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks", "Binary"]
EXCEPTIONS = [
    "DatabaseError", "DataError", "Error", "IntegrityError", "InterfaceError", "InternalError",
    "NotSupportedError", "OperationalError", "ProgrammingError", "TdsDataError", "TdsIntegrityError",
    "TdsOperationalError", "TdsProgrammingError", "Warning",
]
ATTRIBUTES = FUNCTIONS + EXCEPTIONS + [
    "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "binary", "SPECIFIC", "NaN", "Infinity",
    "connection_pool", "apilevel", "threadsafety", "paramstyle", "version", "_own_request_kinds",
]


def test_attributes_in_their_order(tessaly):
    names = [name for name in vars(tessaly) if not name.startswith("__")]
    assert names == ATTRIBUTES


def test_db_api_values(tessaly):
    assert (tessaly.apilevel, tessaly.threadsafety, tessaly.paramstyle, tessaly.version) == ("2.0", 2, "named", "1.3.0")
    assert tessaly.__name__ == "tessaly"


def test_module_documentation(tessaly):
    doc = tessaly.__doc__
    assert doc.startswith("Velmor ")
    assert "\r\n\r\nVersion: 1.3.0\r\n\r\nHomepage:\r\n    https://" in doc
    assert doc.endswith("/python/sqlserver")
    assert "\n" not in doc.replace("\r\n", "")
    for name in FUNCTIONS:
        assert getattr(tessaly, name).__doc__, name
    assert tessaly.Date.__doc__.startswith("Creates an object that holds a date value.\r\n")


HIERARCHY = {
    "Warning": Exception, "Error": Exception,
    "InterfaceError": "Error", "DatabaseError": "Error",
    "DataError": "DatabaseError", "OperationalError": "DatabaseError", "IntegrityError": "DatabaseError",
    "InternalError": "DatabaseError", "ProgrammingError": "DatabaseError", "NotSupportedError": "DatabaseError",
    "TdsOperationalError": "OperationalError",
    # A server error of a DB-API family is caught by either handler.
    "TdsIntegrityError": ("TdsOperationalError", "IntegrityError"),
    "TdsProgrammingError": ("TdsOperationalError", "ProgrammingError"),
    "TdsDataError": ("TdsOperationalError", "DataError"),
}


@pytest.mark.parametrize("name,base", HIERARCHY.items())
def test_exception_classes(tessaly, name, base):
    cls = getattr(tessaly, name)
    bases = base if isinstance(base, tuple) else (base,)
    assert cls.__bases__ == tuple(getattr(tessaly, b) if isinstance(b, str) else b for b in bases)
    assert (cls.__module__, cls.__name__) == ("tessaly", name)


def test_exception_docs_use_crlf_and_end_without_a_break(tessaly):
    assert tessaly.Error.__doc__ == (
        "This exception is the base class of all error exceptions. You can use\r\n"
        "it to catch all errors with a single `except` statement. The `Error` exception\r\n"
        "is a subclass of the Python `Exception` class.")
    assert tessaly.TdsOperationalError.__doc__ == tessaly.OperationalError.__doc__
    for name in EXCEPTIONS:
        doc = getattr(tessaly, name).__doc__
        assert "\n" not in doc.replace("\r\n", "") and not doc.endswith("\n"), name


def test_connect_joins_its_text_and_keywords(tessaly):
    # The positional text comes first, then the keyword pairs: the first unknown key named
    # is the text's.
    with pytest.raises(tessaly.OperationalError, match="unknown: Nonsense"):
        tessaly.connect("Nonsense=1", Other=2)
    with pytest.raises(tessaly.OperationalError, match="unknown: Other"):
        tessaly.connect(Other=2)


def test_functions_refuse_keywords_and_wrong_arguments(tessaly):
    with pytest.raises(TypeError):
        tessaly.Date(year=2020, month=1, day=1)
    with pytest.raises(TypeError):
        tessaly.Date("2020", 1, 1)
    with pytest.raises(TypeError):
        tessaly.DateFromTicks()
