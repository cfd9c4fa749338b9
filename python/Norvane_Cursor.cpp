// The SQL Server cursor: the cursor type with callproc first in its method table,
// and the backing class that reads the last identity value.

#include "python/PythonApi.h"

#include "python/NorvaneModule.h"

#include <cmath>
#include <cstring>

#include "dataset/QvAccess.h"
#include "dataset/QvRecordSet.h"
#include "datatypes/QvDataTypeMap.h"
#include "python/Python_Error.h"
#include "python/Python_Values.h"
#include "tds/TdsCommand.h"
#include "tds/TdsRecordSet.h"

namespace tessaly {

namespace {

PyObject* NorvaneCallProc(PyObject* self, PyObject* args);

} // namespace

// The last identity value is the connection's business; an answer the command cannot
// give is None, never an error escaping from an attribute read.
PyObject* TNorvaneCursor::GetLastRowId() {
    TQvRecordSet* recordSet = RecordSet();
    if (recordSet == nullptr)
        return PyNewRef(Py_None);
    Variant value;
    try {
        if (!recordSet->GetCommand()->GetProp(35, value) || value.IsEmpty() || value.IsNull())
            return PyNewRef(Py_None);
        return PyLong_FromLongLong(value.AsInt64());
    } catch (const std::exception&) {
        return PyNewRef(Py_None);
    }
}

// A MONEY value is a whole number of ten-thousandths: the double is rounded back to
// four places and given as a Decimal, never as a float.
PyObject* TNorvaneCursor::FieldToPython(const void* value, TPythonType kind, uint16_t dataType,
                                        uint16_t subDataType, int32_t length) {
    if (dataType != dtCurrency)
        return TPythonCursor::FieldToPython(value, kind, dataType, subDataType, length);
    double amount;
    std::memcpy(&amount, value, sizeof amount);
    const double scaled = std::nearbyint(amount * 10000.0);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18)
        throw Exception(PythonCursorConsts::SInvalidParamValue);
    return DecimalFromCurrency(int64_t(scaled));
}

// The reply of the executed statement holds a result: the record set reads it as it
// opens instead of sending the statement again.
bool TNorvaneCursor::OpenStatementResult() {
    auto* recordSet = dynamic_cast<TTDSRecordSet*>(RecordSet());
    if (recordSet == nullptr)
        return false;
    recordSet->SetExecuteOnOpen(false);
    try {
        recordSet->Open();
    } catch (...) {
        recordSet->SetExecuteOnOpen(true);
        throw;
    }
    recordSet->SetExecuteOnOpen(true);
    return true;
}

// An error among a query's rows is raised by the fetch that reaches it, after the rows
// before it (Python_Cursor's later error).
void TNorvaneCursor::SetupRecordSet() {
    TPythonCursor::SetupRecordSet();
    if (auto* recordSet = dynamic_cast<TTDSRecordSet*>(RecordSet()))
        recordSet->SetKeepRowsBeforeError(true);
}

bool TNorvaneCursor::RanWithoutResult() {
    auto* recordSet = dynamic_cast<TTDSRecordSet*>(RecordSet());
    if (recordSet == nullptr)
        return false;
    switch (recordSet->OpenFoundNoResult()) {
    case TTDSRecordSet::nrRan:
        // The open read the reply to its end and forgot its count on the way.
        if (TTDSCommand* command = recordSet->GetTDSCommand()) {
            const int64_t rows = recordSet->NoResultRowsAffected();
            command->SetRowsAffected(rows == -1 ? 0 : rows);
        }
        return true;
    case TTDSRecordSet::nrDescribed:
        recordSet->ExecCommand(1, 0);
        return true;
    default:
        return false;
    }
}

TPythonObjectClass TNorvaneCursorType::GetObjectClass() const {
    return TPythonObjectClass::Of<TNorvaneCursor>();
}

bool TNorvaneCursorType::InitType(TObject* context) {
    if (Ready())
        return true;
    AddMethod("callproc", NorvaneCallProc, METH_VARARGS,
              "callproc(procname[, parameters...])\n\nCalls the stored procedure of that name; returns the "
              "values of its parameters, or None when it has none.");
    AddGetSet("return_value", PythonCursorReturnValue, nullptr,
              "The return status of the procedure the last callproc ran, or None.");
    return TPythonCursorType::InitType(context);
}

namespace {

PyObject* NorvaneCallProc(PyObject* self, PyObject* args) {
    return PythonCursorCallProc(self, args);
}

} // namespace

} // namespace tessaly
