// The default on-demand table: one registration per ordered pair of data types that
// can be mapped or converted, 756 in all, each with the routine from the source to the
// target (get), the routine back (put) and the size converters of the pair.
//
// Which pairs exist is a matrix over groups of types; the routines come from one list
// of every converter by its source and target, plus the few conversions that share a
// routine (Currency converts as Double, the memos and BLOBs share their byte routines).

#include <array>
#include <cstdint>
#include <initializer_list>

#include "datatypes/QvConverterManager.h"
#include "datatypes/QvDataConverters.h"

namespace tessaly {

namespace {

using DC = TDataConverters;

// Registers the default converters by walking a matrix of sources against a fixed order of targets
// and handing each allowed pair to the manager. Three independent pieces meet in the registration
// loop: the matrix and type groups decide whether a pair exists, the routine list (turned into a
// square lookup table) supplies the functions for both directions, and the size rules pick the
// length and scale functions. A pair allowed by the matrix is not checked against the routine
// list, so the two have to be changed together. Type numbers index the lookup table directly, and
// an empty cell reads as a null routine.
struct TRoutine {
    // Source and Dest become unchecked indexes into a table with dtLastDataType + 1 rows and
    // columns, so both have to lie between 0 and dtLastDataType.
    uint16_t Source;
    uint16_t Dest;
    // The function for exactly this direction; the way back is a separate entry with Source and
    // Dest exchanged.
    TConvertProcedure Convert;
};

// Builds an entry by token pasting: R(Int8, UInt8) becomes { dtInt8, dtUInt8, &DC::Int8ToUInt8 }.
// The type constant and the converter therefore have to share the same spelling, and a pair whose
// converter is not declared fails to compile instead of leaving a gap at run time.
#define R(S, D)                                                                                              \
    TRoutine {                                                                                               \
        dt##S, dt##D, &DC::S##To##D                                                                          \
    }

// Every converter that has a source and a target of its own.
// clang-format off
constexpr TRoutine Routines[] = {
    R(Int8, UInt8), R(Int8, Int16), R(Int8, UInt16), R(Int8, Int32), R(Int8, UInt32), R(Int8, Int64), R(Int8, UInt64), R(Int8, Single), R(Int8, Double), R(Int8, Extended), R(Int8, DecimalCurrency), R(Int8, DecimalBCD), R(Int8, Boolean), R(Int8, String), R(Int8, WideString), R(Int8, StringByRef), R(Int8, WideStringByRef), R(Int8, Memo), R(Int8, WideMemo), R(Int8, FixedBinary), R(Int8, VarBinary), R(Int8, FixedBinaryByRef), R(Int8, VarBinaryByRef), R(Int8, Variant), R(Int8, Blob),
    R(UInt8, Int8), R(UInt8, Int16), R(UInt8, UInt16), R(UInt8, Int32), R(UInt8, UInt32), R(UInt8, Int64), R(UInt8, UInt64), R(UInt8, Single), R(UInt8, Double), R(UInt8, Extended), R(UInt8, DecimalCurrency), R(UInt8, DecimalBCD), R(UInt8, Boolean), R(UInt8, String), R(UInt8, WideString), R(UInt8, StringByRef), R(UInt8, WideStringByRef), R(UInt8, Memo), R(UInt8, WideMemo), R(UInt8, FixedBinary), R(UInt8, VarBinary), R(UInt8, FixedBinaryByRef), R(UInt8, VarBinaryByRef), R(UInt8, Variant), R(UInt8, Blob),
    R(Int16, Int8), R(Int16, UInt8), R(Int16, UInt16), R(Int16, Int32), R(Int16, UInt32), R(Int16, Int64), R(Int16, UInt64), R(Int16, Single), R(Int16, Double), R(Int16, Extended), R(Int16, DecimalCurrency), R(Int16, DecimalBCD), R(Int16, Boolean), R(Int16, String), R(Int16, WideString), R(Int16, StringByRef), R(Int16, WideStringByRef), R(Int16, Memo), R(Int16, WideMemo), R(Int16, FixedBinary), R(Int16, VarBinary), R(Int16, FixedBinaryByRef), R(Int16, VarBinaryByRef), R(Int16, Variant), R(Int16, Blob),
    R(UInt16, Int8), R(UInt16, UInt8), R(UInt16, Int16), R(UInt16, Int32), R(UInt16, UInt32), R(UInt16, Int64), R(UInt16, UInt64), R(UInt16, Single), R(UInt16, Double), R(UInt16, Extended), R(UInt16, DecimalCurrency), R(UInt16, DecimalBCD), R(UInt16, Boolean), R(UInt16, String), R(UInt16, WideString), R(UInt16, StringByRef), R(UInt16, WideStringByRef), R(UInt16, Memo), R(UInt16, WideMemo), R(UInt16, FixedBinary), R(UInt16, VarBinary), R(UInt16, FixedBinaryByRef), R(UInt16, VarBinaryByRef), R(UInt16, Variant), R(UInt16, Blob),
    R(Int32, Int8), R(Int32, UInt8), R(Int32, Int16), R(Int32, UInt16), R(Int32, UInt32), R(Int32, Int64), R(Int32, UInt64), R(Int32, Single), R(Int32, Double), R(Int32, Extended), R(Int32, DecimalCurrency), R(Int32, DecimalBCD), R(Int32, Boolean), R(Int32, String), R(Int32, WideString), R(Int32, StringByRef), R(Int32, WideStringByRef), R(Int32, Memo), R(Int32, WideMemo), R(Int32, FixedBinary), R(Int32, VarBinary), R(Int32, FixedBinaryByRef), R(Int32, VarBinaryByRef), R(Int32, Variant), R(Int32, Blob),
    R(UInt32, Int8), R(UInt32, UInt8), R(UInt32, Int16), R(UInt32, UInt16), R(UInt32, Int32), R(UInt32, Int64), R(UInt32, UInt64), R(UInt32, Single), R(UInt32, Double), R(UInt32, Extended), R(UInt32, DecimalCurrency), R(UInt32, DecimalBCD), R(UInt32, Boolean), R(UInt32, String), R(UInt32, WideString), R(UInt32, StringByRef), R(UInt32, WideStringByRef), R(UInt32, Memo), R(UInt32, WideMemo), R(UInt32, FixedBinary), R(UInt32, VarBinary), R(UInt32, FixedBinaryByRef), R(UInt32, VarBinaryByRef), R(UInt32, Variant), R(UInt32, Blob),
    R(Int64, Int8), R(Int64, UInt8), R(Int64, Int16), R(Int64, UInt16), R(Int64, Int32), R(Int64, UInt32), R(Int64, UInt64), R(Int64, Single), R(Int64, Double), R(Int64, Extended), R(Int64, DecimalCurrency), R(Int64, DecimalBCD), R(Int64, Boolean), R(Int64, String), R(Int64, WideString), R(Int64, StringByRef), R(Int64, WideStringByRef), R(Int64, Memo), R(Int64, WideMemo), R(Int64, FixedBinary), R(Int64, VarBinary), R(Int64, FixedBinaryByRef), R(Int64, VarBinaryByRef), R(Int64, Variant), R(Int64, Blob),
    R(UInt64, Int8), R(UInt64, UInt8), R(UInt64, Int16), R(UInt64, UInt16), R(UInt64, Int32), R(UInt64, UInt32), R(UInt64, Int64), R(UInt64, Single), R(UInt64, Double), R(UInt64, Extended), R(UInt64, DecimalCurrency), R(UInt64, DecimalBCD), R(UInt64, Boolean), R(UInt64, String), R(UInt64, WideString), R(UInt64, StringByRef), R(UInt64, WideStringByRef), R(UInt64, Memo), R(UInt64, WideMemo), R(UInt64, FixedBinary), R(UInt64, VarBinary), R(UInt64, FixedBinaryByRef), R(UInt64, VarBinaryByRef), R(UInt64, Variant), R(UInt64, Blob),
    R(Single, Int8), R(Single, UInt8), R(Single, Int16), R(Single, UInt16), R(Single, Int32), R(Single, UInt32), R(Single, Int64), R(Single, UInt64), R(Single, Double), R(Single, Extended), R(Single, DecimalCurrency), R(Single, DecimalBCD), R(Single, Boolean), R(Single, String), R(Single, WideString), R(Single, StringByRef), R(Single, WideStringByRef), R(Single, Memo), R(Single, WideMemo), R(Single, FixedBinary), R(Single, VarBinary), R(Single, FixedBinaryByRef), R(Single, VarBinaryByRef), R(Single, Variant), R(Single, Blob),
    R(Double, Int8), R(Double, UInt8), R(Double, Int16), R(Double, UInt16), R(Double, Int32), R(Double, UInt32), R(Double, Int64), R(Double, UInt64), R(Double, Single), R(Double, Extended), R(Double, DecimalCurrency), R(Double, DecimalBCD), R(Double, Boolean), R(Double, String), R(Double, WideString), R(Double, StringByRef), R(Double, WideStringByRef), R(Double, Memo), R(Double, WideMemo), R(Double, FixedBinary), R(Double, VarBinary), R(Double, FixedBinaryByRef), R(Double, VarBinaryByRef), R(Double, Variant), R(Double, Blob),
    R(Extended, Int8), R(Extended, UInt8), R(Extended, Int16), R(Extended, UInt16), R(Extended, Int32), R(Extended, UInt32), R(Extended, Int64), R(Extended, UInt64), R(Extended, Single), R(Extended, Double), R(Extended, DecimalCurrency), R(Extended, DecimalBCD), R(Extended, Boolean), R(Extended, String), R(Extended, WideString), R(Extended, StringByRef), R(Extended, WideStringByRef), R(Extended, Memo), R(Extended, WideMemo), R(Extended, FixedBinary), R(Extended, VarBinary), R(Extended, FixedBinaryByRef), R(Extended, VarBinaryByRef), R(Extended, Variant), R(Extended, Blob),
    R(DecimalCurrency, Int8), R(DecimalCurrency, UInt8), R(DecimalCurrency, Int16), R(DecimalCurrency, UInt16), R(DecimalCurrency, Int32), R(DecimalCurrency, UInt32), R(DecimalCurrency, Int64), R(DecimalCurrency, UInt64), R(DecimalCurrency, Single), R(DecimalCurrency, Double), R(DecimalCurrency, Extended), R(DecimalCurrency, DecimalCurrency), R(DecimalCurrency, DecimalBCD), R(DecimalCurrency, Boolean), R(DecimalCurrency, String), R(DecimalCurrency, WideString), R(DecimalCurrency, StringByRef), R(DecimalCurrency, WideStringByRef), R(DecimalCurrency, Memo), R(DecimalCurrency, WideMemo), R(DecimalCurrency, FixedBinary), R(DecimalCurrency, VarBinary), R(DecimalCurrency, FixedBinaryByRef), R(DecimalCurrency, VarBinaryByRef), R(DecimalCurrency, Variant), R(DecimalCurrency, Blob),
    R(DecimalBCD, Int8), R(DecimalBCD, UInt8), R(DecimalBCD, Int16), R(DecimalBCD, UInt16), R(DecimalBCD, Int32), R(DecimalBCD, UInt32), R(DecimalBCD, Int64), R(DecimalBCD, UInt64), R(DecimalBCD, Single), R(DecimalBCD, Double), R(DecimalBCD, Extended), R(DecimalBCD, DecimalCurrency), R(DecimalBCD, DecimalBCD), R(DecimalBCD, Boolean), R(DecimalBCD, String), R(DecimalBCD, WideString), R(DecimalBCD, StringByRef), R(DecimalBCD, WideStringByRef), R(DecimalBCD, Memo), R(DecimalBCD, WideMemo), R(DecimalBCD, FixedBinary), R(DecimalBCD, VarBinary), R(DecimalBCD, FixedBinaryByRef), R(DecimalBCD, VarBinaryByRef), R(DecimalBCD, Variant), R(DecimalBCD, Blob),
    R(String, Int8), R(String, UInt8), R(String, Int16), R(String, UInt16), R(String, Int32), R(String, UInt32), R(String, Int64), R(String, UInt64), R(String, Single), R(String, Double), R(String, Extended), R(String, DecimalCurrency), R(String, DecimalBCD), R(String, Boolean), R(String, Date), R(String, Time), R(String, DateTime), R(String, SQLTimeStamp), R(String, SQLTimeStampOffset), R(String, Guid), R(String, String), R(String, StringByRef), R(String, WideString), R(String, WideStringByRef), R(String, Memo), R(String, WideMemo), R(String, FixedBinary), R(String, VarBinary), R(String, FixedBinaryByRef), R(String, VarBinaryByRef), R(String, Variant),
    R(StringByRef, Int8), R(StringByRef, UInt8), R(StringByRef, Int16), R(StringByRef, UInt16), R(StringByRef, Int32), R(StringByRef, UInt32), R(StringByRef, Int64), R(StringByRef, UInt64), R(StringByRef, Single), R(StringByRef, Double), R(StringByRef, Extended), R(StringByRef, DecimalCurrency), R(StringByRef, DecimalBCD), R(StringByRef, Boolean), R(StringByRef, Date), R(StringByRef, Time), R(StringByRef, DateTime), R(StringByRef, SQLTimeStamp), R(StringByRef, SQLTimeStampOffset), R(StringByRef, Guid), R(StringByRef, String), R(StringByRef, StringByRef), R(StringByRef, WideString), R(StringByRef, WideStringByRef), R(StringByRef, Memo), R(StringByRef, WideMemo), R(StringByRef, FixedBinary), R(StringByRef, VarBinary), R(StringByRef, FixedBinaryByRef), R(StringByRef, VarBinaryByRef), R(StringByRef, Variant),
    R(WideString, Int8), R(WideString, UInt8), R(WideString, Int16), R(WideString, UInt16), R(WideString, Int32), R(WideString, UInt32), R(WideString, Int64), R(WideString, UInt64), R(WideString, Single), R(WideString, Double), R(WideString, Extended), R(WideString, DecimalCurrency), R(WideString, DecimalBCD), R(WideString, Boolean), R(WideString, Date), R(WideString, Time), R(WideString, DateTime), R(WideString, SQLTimeStamp), R(WideString, SQLTimeStampOffset), R(WideString, Guid), R(WideString, String), R(WideString, StringByRef), R(WideString, WideString), R(WideString, WideStringByRef), R(WideString, Memo), R(WideString, WideMemo), R(WideString, Blob), R(WideString, FixedBinary), R(WideString, VarBinary), R(WideString, FixedBinaryByRef), R(WideString, VarBinaryByRef), R(WideString, Variant),
    R(WideStringByRef, Int8), R(WideStringByRef, UInt8), R(WideStringByRef, Int16), R(WideStringByRef, UInt16), R(WideStringByRef, Int32), R(WideStringByRef, UInt32), R(WideStringByRef, Int64), R(WideStringByRef, UInt64), R(WideStringByRef, Single), R(WideStringByRef, Double), R(WideStringByRef, Extended), R(WideStringByRef, DecimalCurrency), R(WideStringByRef, DecimalBCD), R(WideStringByRef, Boolean), R(WideStringByRef, Date), R(WideStringByRef, Time), R(WideStringByRef, DateTime), R(WideStringByRef, SQLTimeStamp), R(WideStringByRef, SQLTimeStampOffset), R(WideStringByRef, Guid), R(WideStringByRef, String), R(WideStringByRef, StringByRef), R(WideStringByRef, WideString), R(WideStringByRef, WideStringByRef), R(WideStringByRef, Memo), R(WideStringByRef, WideMemo), R(WideStringByRef, Blob), R(WideStringByRef, FixedBinary), R(WideStringByRef, VarBinary), R(WideStringByRef, FixedBinaryByRef), R(WideStringByRef, VarBinaryByRef), R(WideStringByRef, Variant),
    R(Boolean, Int8), R(Boolean, UInt8), R(Boolean, Int16), R(Boolean, UInt16), R(Boolean, Int32), R(Boolean, UInt32), R(Boolean, Int64), R(Boolean, UInt64), R(Boolean, Single), R(Boolean, Double), R(Boolean, Extended), R(Boolean, DecimalCurrency), R(Boolean, DecimalBCD), R(Boolean, String), R(Boolean, StringByRef), R(Boolean, WideString), R(Boolean, WideStringByRef), R(Boolean, Memo), R(Boolean, WideMemo), R(Boolean, FixedBinary), R(Boolean, VarBinary), R(Boolean, FixedBinaryByRef), R(Boolean, VarBinaryByRef), R(Boolean, Variant), R(Boolean, Blob),
    R(Guid, String), R(Guid, StringByRef), R(Guid, WideString), R(Guid, WideStringByRef), R(Guid, FixedBinary), R(Guid, VarBinary), R(Guid, FixedBinaryByRef), R(Guid, VarBinaryByRef),
    R(Date, DateTime), R(Date, SQLTimeStamp), R(Date, SQLTimeStampOffset), R(Date, String), R(Date, StringByRef), R(Date, WideString), R(Date, WideStringByRef), R(Date, Memo), R(Date, WideMemo), R(Date, FixedBinary), R(Date, VarBinary), R(Date, FixedBinaryByRef), R(Date, VarBinaryByRef), R(Date, Variant), R(Date, Blob),
    R(Time, DateTime), R(Time, SQLTimeStamp), R(Time, SQLTimeStampOffset), R(Time, String), R(Time, StringByRef), R(Time, WideString), R(Time, WideStringByRef), R(Time, Memo), R(Time, WideMemo), R(Time, FixedBinary), R(Time, VarBinary), R(Time, FixedBinaryByRef), R(Time, VarBinaryByRef), R(Time, Variant), R(Time, Blob),
    R(DateTime, Date), R(DateTime, Time), R(DateTime, SQLTimeStamp), R(DateTime, SQLTimeStampOffset), R(DateTime, String), R(DateTime, StringByRef), R(DateTime, WideString), R(DateTime, WideStringByRef), R(DateTime, Memo), R(DateTime, WideMemo), R(DateTime, FixedBinary), R(DateTime, VarBinary), R(DateTime, FixedBinaryByRef), R(DateTime, VarBinaryByRef), R(DateTime, Variant), R(DateTime, Blob),
    R(SQLTimeStamp, Date), R(SQLTimeStamp, Time), R(SQLTimeStamp, DateTime), R(SQLTimeStamp, SQLTimeStampOffset), R(SQLTimeStamp, String), R(SQLTimeStamp, StringByRef), R(SQLTimeStamp, WideString), R(SQLTimeStamp, WideStringByRef), R(SQLTimeStamp, Memo), R(SQLTimeStamp, WideMemo), R(SQLTimeStamp, FixedBinary), R(SQLTimeStamp, VarBinary), R(SQLTimeStamp, FixedBinaryByRef), R(SQLTimeStamp, VarBinaryByRef), R(SQLTimeStamp, Blob),
    R(SQLTimeStampOffset, Date), R(SQLTimeStampOffset, Time), R(SQLTimeStampOffset, DateTime), R(SQLTimeStampOffset, SQLTimeStamp), R(SQLTimeStampOffset, String), R(SQLTimeStampOffset, StringByRef), R(SQLTimeStampOffset, WideString), R(SQLTimeStampOffset, WideStringByRef), R(SQLTimeStampOffset, Memo), R(SQLTimeStampOffset, WideMemo), R(SQLTimeStampOffset, FixedBinary), R(SQLTimeStampOffset, VarBinary), R(SQLTimeStampOffset, FixedBinaryByRef), R(SQLTimeStampOffset, VarBinaryByRef), R(SQLTimeStampOffset, Blob),
    R(Blob, Int8), R(Blob, UInt8), R(Blob, Int16), R(Blob, UInt16), R(Blob, Int32), R(Blob, UInt32), R(Blob, Int64), R(Blob, UInt64), R(Blob, Single), R(Blob, Double), R(Blob, Extended), R(Blob, DecimalCurrency), R(Blob, DecimalBCD), R(Blob, Boolean), R(Blob, Date), R(Blob, Time), R(Blob, DateTime), R(Blob, SQLTimeStamp), R(Blob, SQLTimeStampOffset), R(Blob, FixedBinary), R(Blob, VarBinary), R(Blob, FixedBinaryByRef), R(Blob, VarBinaryByRef), R(Blob, Variant), R(Blob, WideString), R(Blob, WideStringByRef),
    R(Memo, Int8), R(Memo, UInt8), R(Memo, Int16), R(Memo, UInt16), R(Memo, Int32), R(Memo, UInt32), R(Memo, Int64), R(Memo, UInt64), R(Memo, Single), R(Memo, Double), R(Memo, Extended), R(Memo, DecimalCurrency), R(Memo, DecimalBCD), R(Memo, Boolean), R(Memo, Date), R(Memo, Time), R(Memo, DateTime), R(Memo, SQLTimeStamp), R(Memo, SQLTimeStampOffset), R(Memo, String), R(Memo, StringByRef), R(Memo, WideString), R(Memo, WideStringByRef),
    R(WideMemo, Int8), R(WideMemo, UInt8), R(WideMemo, Int16), R(WideMemo, UInt16), R(WideMemo, Int32), R(WideMemo, UInt32), R(WideMemo, Int64), R(WideMemo, UInt64), R(WideMemo, Single), R(WideMemo, Double), R(WideMemo, Extended), R(WideMemo, DecimalCurrency), R(WideMemo, DecimalBCD), R(WideMemo, Boolean), R(WideMemo, Date), R(WideMemo, Time), R(WideMemo, DateTime), R(WideMemo, SQLTimeStamp), R(WideMemo, SQLTimeStampOffset), R(WideMemo, String), R(WideMemo, StringByRef), R(WideMemo, WideString), R(WideMemo, WideStringByRef),
    R(FixedBinary, Int8), R(FixedBinary, UInt8), R(FixedBinary, Int16), R(FixedBinary, UInt16), R(FixedBinary, Int32), R(FixedBinary, UInt32), R(FixedBinary, Int64), R(FixedBinary, UInt64), R(FixedBinary, Single), R(FixedBinary, Double), R(FixedBinary, Extended), R(FixedBinary, DecimalCurrency), R(FixedBinary, DecimalBCD), R(FixedBinary, Boolean), R(FixedBinary, Date), R(FixedBinary, Time), R(FixedBinary, DateTime), R(FixedBinary, SQLTimeStamp), R(FixedBinary, SQLTimeStampOffset), R(FixedBinary, String), R(FixedBinary, StringByRef), R(FixedBinary, WideString), R(FixedBinary, WideStringByRef), R(FixedBinary, FixedBinary), R(FixedBinary, VarBinary), R(FixedBinary, FixedBinaryByRef), R(FixedBinary, VarBinaryByRef), R(FixedBinary, Variant), R(FixedBinary, Blob), R(FixedBinary, Guid),
    R(VarBinary, Int8), R(VarBinary, UInt8), R(VarBinary, Int16), R(VarBinary, UInt16), R(VarBinary, Int32), R(VarBinary, UInt32), R(VarBinary, Int64), R(VarBinary, UInt64), R(VarBinary, Single), R(VarBinary, Double), R(VarBinary, Extended), R(VarBinary, DecimalCurrency), R(VarBinary, DecimalBCD), R(VarBinary, Boolean), R(VarBinary, Date), R(VarBinary, Time), R(VarBinary, DateTime), R(VarBinary, SQLTimeStamp), R(VarBinary, SQLTimeStampOffset), R(VarBinary, String), R(VarBinary, StringByRef), R(VarBinary, WideString), R(VarBinary, WideStringByRef), R(VarBinary, FixedBinary), R(VarBinary, VarBinary), R(VarBinary, FixedBinaryByRef), R(VarBinary, VarBinaryByRef), R(VarBinary, Variant), R(VarBinary, Blob), R(VarBinary, Guid),
    R(FixedBinaryByRef, Int8), R(FixedBinaryByRef, UInt8), R(FixedBinaryByRef, Int16), R(FixedBinaryByRef, UInt16), R(FixedBinaryByRef, Int32), R(FixedBinaryByRef, UInt32), R(FixedBinaryByRef, Int64), R(FixedBinaryByRef, UInt64), R(FixedBinaryByRef, Single), R(FixedBinaryByRef, Double), R(FixedBinaryByRef, Extended), R(FixedBinaryByRef, DecimalCurrency), R(FixedBinaryByRef, DecimalBCD), R(FixedBinaryByRef, Boolean), R(FixedBinaryByRef, Date), R(FixedBinaryByRef, Time), R(FixedBinaryByRef, DateTime), R(FixedBinaryByRef, SQLTimeStamp), R(FixedBinaryByRef, SQLTimeStampOffset), R(FixedBinaryByRef, String), R(FixedBinaryByRef, StringByRef), R(FixedBinaryByRef, WideString), R(FixedBinaryByRef, WideStringByRef), R(FixedBinaryByRef, FixedBinary), R(FixedBinaryByRef, VarBinary), R(FixedBinaryByRef, FixedBinaryByRef), R(FixedBinaryByRef, VarBinaryByRef), R(FixedBinaryByRef, Variant), R(FixedBinaryByRef, Blob), R(FixedBinaryByRef, Guid),
    R(VarBinaryByRef, Int8), R(VarBinaryByRef, UInt8), R(VarBinaryByRef, Int16), R(VarBinaryByRef, UInt16), R(VarBinaryByRef, Int32), R(VarBinaryByRef, UInt32), R(VarBinaryByRef, Int64), R(VarBinaryByRef, UInt64), R(VarBinaryByRef, Single), R(VarBinaryByRef, Double), R(VarBinaryByRef, Extended), R(VarBinaryByRef, DecimalCurrency), R(VarBinaryByRef, DecimalBCD), R(VarBinaryByRef, Boolean), R(VarBinaryByRef, Date), R(VarBinaryByRef, Time), R(VarBinaryByRef, DateTime), R(VarBinaryByRef, SQLTimeStamp), R(VarBinaryByRef, SQLTimeStampOffset), R(VarBinaryByRef, String), R(VarBinaryByRef, StringByRef), R(VarBinaryByRef, WideString), R(VarBinaryByRef, WideStringByRef), R(VarBinaryByRef, FixedBinary), R(VarBinaryByRef, VarBinary), R(VarBinaryByRef, FixedBinaryByRef), R(VarBinaryByRef, VarBinaryByRef), R(VarBinaryByRef, Variant), R(VarBinaryByRef, Blob), R(VarBinaryByRef, Guid),
    R(Variant, Int8), R(Variant, UInt8), R(Variant, Int16), R(Variant, UInt16), R(Variant, Int32), R(Variant, UInt32), R(Variant, Int64), R(Variant, UInt64), R(Variant, Single), R(Variant, Double), R(Variant, Extended), R(Variant, DecimalCurrency), R(Variant, DecimalBCD), R(Variant, Boolean), R(Variant, Date), R(Variant, Time), R(Variant, DateTime), R(Variant, String), R(Variant, StringByRef), R(Variant, WideString), R(Variant, WideStringByRef), R(Variant, FixedBinary), R(Variant, VarBinary), R(Variant, FixedBinaryByRef), R(Variant, VarBinaryByRef), R(Variant, Blob),
};
// clang-format on

#undef R

using TRoutineTable = std::array<std::array<TConvertProcedure, dtLastDataType + 1>, dtLastDataType + 1>;

// Spreads the flat list over a square table so that a lookup is two index steps instead of a
// search through several hundred entries.
TRoutineTable BuildRoutineTable() {
    // The empty braces set every cell to null, so a pair without an entry in the list yields a
    // null routine rather than an undefined pointer.
    TRoutineTable table{};
    // The order of the list has no effect on the result, but a pair entered twice would silently
    // keep the later routine.
    for (const TRoutine& r : Routines)
        table[r.Source][r.Dest] = r.Convert;
    return table;
}

// Joins the three kinds that share their byte and pointer routines. The matrix groups split them
// into gMEMO and gBLOB, so this test answers which routine serves a pair and not whether the pair
// exists.
bool IsBlobKind(uint16_t t) {
    return t == dtBlob || t == dtMemo || t == dtWideMemo;
}

// Covers all four binary kinds, including dtFixedBinaryByRef, which the matrix keeps in a group of
// its own. Routine selection has no need for that split, as the four are treated alike here.
bool IsBinaryKind(uint16_t t) {
    return t == dtFixedBinary || t == dtVarBinary || t == dtFixedBinaryByRef || t == dtVarBinaryByRef;
}

// The routine converting `source` into `dest`, shared routines included.
TConvertProcedure Routine(const TRoutineTable& table, uint16_t source, uint16_t dest) {
    // Has to run before Currency is replaced by Double below. Otherwise Currency to Double would
    // turn into a lookup of Double to Double, which has no entry in the list, and the result would
    // be null. Both types share one 8-byte form, so one copy routine serves either direction.
    if ((source == dtCurrency && dest == dtDouble) || (source == dtDouble && dest == dtCurrency))
        return &DC::CopyInt64;
    // Pairs such as dtMemo to dtWideMemo or dtBlob to dtMemo have no entry in the list, so they
    // are answered here without reaching the table. The same routine is returned for both
    // directions.
    if (IsBlobKind(source) && IsBlobKind(dest))
        return &DC::CopyPointer;
    // Currency is a Double in the record: the Double routines serve it both ways.
    if (source == dtCurrency)
        source = dtDouble;
    // With both sides Currency this would again end at Double to Double and give null. The matrix
    // avoids that case, because dtCurrency reaches its own group through Others, which leaves out
    // the source itself.
    if (dest == dtCurrency)
        dest = dtDouble;
    // One routine per binary kind for all three BLOB kinds, either way, and one from a
    // dtBlob or a memo into 8-bit text.
    if (IsBinaryKind(source) && IsBlobKind(dest))
        dest = dtBlob;
    // The mirror of the step above: dtMemo to dtVarBinary is looked up as BlobToVarBinary, and
    // dtWideMemo to dtFixedBinary as BlobToFixedBinary. At most one of the two steps applies to a
    // call, since no type is both a binary and a BLOB kind.
    if (IsBlobKind(source) && IsBinaryKind(dest))
        source = dtBlob;
    // For example, dtBlob to dtString resolves to MemoToString. Wide text is left out on purpose
    // of the condition: dtBlob has its own entries for dtWideString and dtWideStringByRef, and
    // redirecting those would bypass them.
    if (source == dtBlob && (dest == dtString || dest == dtStringByRef))
        source = dtMemo;
    // The opposite direction, so dtString to dtBlob resolves to StringToMemo. The rows of the text
    // types do not contain gBLOB, so within this table the case arises as the way back of a dtBlob
    // registration.
    if ((source == dtString || source == dtStringByRef) && dest == dtBlob)
        dest = dtMemo;
    // May be null when the list has no entry for the pair, and nothing is reported here. Callers
    // rely on asking for pairs that the list or the redirects above cover.
    return table[source][dest];
}

// ---- which pairs exist

enum TGroup : uint32_t {
    // Each group is a separate bit, so a matrix row can combine groups with | and drop one with &
    // ~. A new group needs an unused bit, or two groups would be switched on together.
    gTXT = 1 << 0,
    // Kept apart from gBLOB because the rows differ: text sources reach the memos but not dtBlob,
    // while binary sources reach dtBlob but not the memos.
    gMEMO = 1 << 1,
    gBLOB = 1 << 2,
    gBIN = 1 << 3,
    // Holds dtFixedBinaryByRef alone. The rows of the memos and of the four binary kinds include
    // it, while numbers, dates, text, dtBlob, dtVariant and dtGuid list gBIN without it. Merging
    // it into gBIN would add a registration to each of those rows.
    gFBR = 1 << 4,
    gINT = 1 << 5,
    gFLT = 1 << 6,
    gDEC = 1 << 7,
    gBOOL = 1 << 8,
    // Rows that reach some of the date types but not all five name them in Extra instead of using
    // this bit, as dtDate, dtTime and dtVariant do.
    gDT = 1 << 9,
    gVAR = 1 << 10,
    gGUID = 1 << 11,
};

// Maps a type to exactly one group bit. The matrix and the size rules both depend on it, so moving
// a type to another group changes which pairs are registered and which size functions they get.
uint32_t GroupOf(uint16_t t) {
    switch (t) {
    case dtString:
    case dtStringByRef:
    case dtWideString:
    case dtWideStringByRef:
        return gTXT;
    case dtMemo:
    case dtWideMemo:
        return gMEMO;
    case dtBlob:
        return gBLOB;
    case dtFixedBinary:
    case dtVarBinary:
    case dtVarBinaryByRef:
        return gBIN;
    // Separate from the three binary kinds above so that a row can take those as targets and still
    // leave this one out.
    case dtFixedBinaryByRef:
        return gFBR;
    case dtInt8:
    case dtUInt8:
    case dtInt16:
    case dtUInt16:
    case dtInt32:
    case dtUInt32:
    case dtInt64:
    case dtUInt64:
        return gINT;
    case dtSingle:
    case dtDouble:
    // Grouped with the floating-point types, in line with its values being handled by the Double
    // routines.
    case dtCurrency:
    case dtExtended:
        return gFLT;
    case dtDecimalCurrency:
    case dtDecimalBCD:
        return gDEC;
    case dtBoolean:
        return gBOOL;
    case dtDate:
    case dtTime:
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
        return gDT;
    case dtVariant:
        return gVAR;
    case dtGuid:
        return gGUID;
    // An unknown type gets no bit. Since 0 & mask is 0 for any mask, such a type matches no group
    // of a row and could become a target only by being named in Extra.
    default:
        return 0;
    }
}

// One row of the matrix: the groups whose every member is a target, the groups whose
// members but the source itself are, and single targets besides.
struct TSourceRow {
    // The type the row is about. It is also what a target is compared with when Others is tested,
    // and the first argument of the registrations made from the row.
    uint16_t Source;
    // Includes the source itself when it belongs to one of these groups. That is how dtString to
    // dtString, dtDecimalBCD to dtDecimalBCD and dtVarBinary to dtVarBinary come to be registered,
    // and the routine list has an entry for each of them.
    uint32_t All;
    // Used where a type has no converter to itself. The dtInt8 row puts gINT here and removes it
    // from All, which gives the seven other integer types as targets but not dtInt8. A group set
    // in both fields would let the source back in through All.
    uint32_t Others;
    // An initializer_list does not own its elements. The rows are aggregates in a namespace-scope
    // array, which keeps the backing arrays alive as long as the matrix itself. Giving this struct
    // a constructor that takes the list, or filling a row at run time from a temporary list, would
    // leave it pointing at dead storage.
    std::initializer_list<uint16_t> Extra;
};

// Stands for 22 types: 4 text, 3 binary, 1 Variant, 8 integer, 4 floating-point and 2 decimal. The
// numeric rows move their own group to Others and add gBOOL, so dtInt8 also ends at 22: 14 without
// the integers, 7 other integers and Boolean.
constexpr uint32_t gNumberTargets = gTXT | gBIN | gVAR | gINT | gFLT | gDEC;
// Stands for 20 types: 8 integer, 4 floating-point, 2 decimal, Boolean and 5 date types. Besides
// the text and memo rows, the rows of dtBlob and the binary kinds use it too, so a change here
// affects eleven sources.
constexpr uint32_t gParsedTargets = gINT | gFLT | gDEC | gBOOL | gDT;

// clang-format off
const TSourceRow Matrix[] = {
    {dtBoolean,            gNumberTargets,                                   0,            {}},
    {dtInt8,               (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtUInt8,              (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtInt16,              (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtUInt16,             (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtInt32,              (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtUInt32,             (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtInt64,              (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtUInt64,             (gNumberTargets & ~gINT) | gBOOL,                 gINT,         {}},
    {dtSingle,             (gNumberTargets & ~gFLT) | gBOOL,                 gFLT,         {}},
    {dtDouble,             (gNumberTargets & ~gFLT) | gBOOL,                 gFLT,         {}},
    {dtCurrency,           (gNumberTargets & ~gFLT) | gBOOL,                 gFLT,         {}},
    {dtExtended,           (gNumberTargets & ~gFLT) | gBOOL,                 gFLT,         {}},
    {dtDecimalCurrency,    gNumberTargets | gBOOL,                           0,            {}},
    {dtDecimalBCD,         gNumberTargets | gBOOL,                           0,            {}},
    {dtDate,               gTXT | gBIN | gVAR,                               0,            {dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset}},
    {dtTime,               gTXT | gBIN | gVAR,                               0,            {dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset}},
    {dtDateTime,           gTXT | gBIN | gVAR,                               gDT,          {}},
    {dtSQLTimeStamp,       gTXT | gBIN,                                      gDT,          {}},
    {dtSQLTimeStampOffset, gTXT | gBIN,                                      gDT,          {}},
    {dtString,             gTXT | gMEMO | gBIN | gParsedTargets | gVAR | gGUID, 0,         {}},
    {dtWideString,         gTXT | gMEMO | gBIN | gParsedTargets | gVAR | gGUID, 0,         {}},
    {dtStringByRef,        gTXT | gMEMO | gBIN | gParsedTargets | gVAR | gGUID, 0,         {}},
    {dtWideStringByRef,    gTXT | gMEMO | gBIN | gParsedTargets | gVAR | gGUID, 0,         {}},
    {dtMemo,               gTXT | gBIN | gFBR | gParsedTargets,              0,            {dtWideMemo}},
    {dtWideMemo,           gTXT | gBIN | gFBR | gParsedTargets,              0,            {dtMemo}},
    {dtBlob,               gTXT | gMEMO | gBIN | gParsedTargets | gVAR,      0,            {}},
    {dtFixedBinary,        gTXT | gBLOB | gBIN | gFBR | gParsedTargets | gVAR | gGUID, 0,  {}},
    {dtVarBinary,          gTXT | gBLOB | gBIN | gFBR | gParsedTargets | gVAR | gGUID, 0,  {}},
    {dtFixedBinaryByRef,   gTXT | gBLOB | gBIN | gFBR | gParsedTargets | gVAR | gGUID, 0,  {}},
    {dtVarBinaryByRef,     gTXT | gBLOB | gBIN | gFBR | gParsedTargets | gVAR | gGUID, 0,  {}},
    {dtVariant,            gTXT | gBIN | gINT | gFLT | gDEC | gBOOL,         0,            {dtDate, dtTime, dtDateTime}},
    {dtGuid,               gTXT | gBIN,                                      0,            {}},
};

// The order of the targets within a source's registrations.
constexpr uint16_t TargetOrder[] = {
    dtBoolean, dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64,
    dtSingle, dtDouble, dtCurrency, dtExtended, dtDecimalCurrency, dtDecimalBCD,
    dtDate, dtTime, dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset,
    dtString, dtStringByRef, dtWideString, dtWideStringByRef, dtMemo, dtWideMemo,
    dtFixedBinary, dtVarBinary, dtFixedBinaryByRef, dtVarBinaryByRef, dtVariant, dtBlob, dtGuid,
};
// clang-format on

bool IsTarget(const TSourceRow& row, uint16_t dest) {
    // Decides by group first and by single type last. The answer is a plain yes or no per target,
    // so a type named in several fields of a row still leads to one registration.
    const uint32_t g = GroupOf(dest);
    // For the dtInt8 row, dtInt16 passes through Others, while dtInt8 itself shares the group bit
    // but equals the source and falls through to Extra, which is empty, so it is refused.
    if ((row.All & g) != 0 || ((row.Others & g) != 0 && dest != row.Source))
        return true;
    // Adds part of a group: dtDate reaches dtDateTime, dtSQLTimeStamp and dtSQLTimeStampOffset
    // this way, but neither dtTime nor itself.
    for (const uint16_t t : row.Extra)
        if (t == dest)
            return true;
    // Reached by pairs such as dtGuid to dtInt32, which are then not registered from this side.
    return false;
}

// ---- size converters

struct TSizes {
    // Null means that the pair has no length function. An empty TSizes therefore stands for a pair
    // without any size conversion.
    TCalcSizeFunc Length = nullptr;
    // Set for decimal targets and null otherwise: the results below that name a single function
    // fill Length and leave this at its default.
    TCalcSizeFunc Scale = nullptr;
};

// Leaves out dtMemo although it holds 8-bit text, so that memo pairs fall through the size rules
// without a function.
bool IsNarrowText(uint16_t t) {
    return t == dtString || t == dtStringByRef;
}

// Kept apart from the 8-bit kinds because a wide character is a char16_t of two bytes, which
// matters as soon as the other side of the pair counts bytes.
bool IsWideText(uint16_t t) {
    return t == dtWideString || t == dtWideStringByRef;
}

// Dates, memos, BLOBs and Variants carry none, also towards the decimals.
TSizes SizesOf(uint16_t source, uint16_t dest) {
    // The arguments have a direction: s describes what is read and d what is written. Exchanging
    // them can change the answer, as with DoubleSize for wide text into binary and HalfSize for
    // binary into wide text.
    const uint32_t s = GroupOf(source), d = GroupOf(dest);
    // Decimal targets are settled completely in this block, since they are the ones that carry a
    // scale next to the length. Nothing below has to consider them.
    if (d == gDEC) {
        // Covers a decimal into the same decimal type as well as into the other one.
        if (s == gDEC)
            return {&TSizeConverters::SameSize, &TSizeConverters::SameSize};
        // A source of these groups has no decimal size of its own to pass on, so both functions
        // are set to ZeroSize rather than left null.
        if ((s & (gBOOL | gINT | gFLT | gTXT | gBIN | gFBR)) != 0)
            return {&TSizeConverters::ZeroSize, &TSizeConverters::ZeroSize};
        // Among the registered pairs, the memos, dtBlob and dtVariant arrive here.
        return {};
    }
    // A Guid has a fixed size, so the length does not follow the column on the other side. The
    // same function is used in the next step, where the Guid is the source.
    if (dest == dtGuid && (s & (gTXT | gBIN | gFBR)) != 0)
        return {&TSizeConverters::GuidStrSize};
    // The matrix gives dtGuid the text kinds and three binary kinds as targets, so no further
    // check of the target is made.
    if (source == dtGuid)
        return {&TSizeConverters::GuidStrSize};
    // One 8-bit character corresponds to one byte, so the count is unchanged for binary targets.
    // For text targets the length is counted in characters, wide or not.
    if (IsNarrowText(source) && (d & (gTXT | gBIN)) != 0)
        return {&TSizeConverters::SameSize};
    // Lengths of text are counted in characters on both sides, so this holds for 8-bit targets as
    // well.
    if (IsWideText(source) && d == gTXT)
        return {&TSizeConverters::SameSize};
    // Here the unit changes from characters to bytes: 10 wide characters occupy 20 bytes.
    if (IsWideText(source) && d == gBIN)
        return {&TSizeConverters::DoubleSize};
    // Tests gFBR next to gBIN on both sides, because binary sources do reach dtFixedBinaryByRef,
    // unlike the text sources above.
    if ((s & (gBIN | gFBR)) != 0 && (IsNarrowText(dest) || (d & (gBIN | gFBR)) != 0))
        return {&TSizeConverters::SameSize};
    // The reverse change of unit: 20 bytes hold 10 wide characters.
    if ((s & (gBIN | gFBR)) != 0 && IsWideText(dest))
        return {&TSizeConverters::HalfSize};
    // The remaining pairs carry no size function, for example dtInt32 to dtString, dtMemo to
    // dtString or dtBlob to dtVarBinary.
    return {};
}

} // namespace

// Adds the pairs row by row, and within a row in the order of TargetOrder. The 756 pairs are made
// up of 13 x 22 for Boolean, integers and floating-point types, 2 x 23 for the decimals, 56 for
// the date types, 4 x 31 for text, 88 for memos and dtBlob, 4 x 31 for binaries, 25 for dtVariant
// and 7 for dtGuid.
void RegisterDefaultConverters(TConverterManager& manager) {
    // Built on the first call and reused for any further manager. The initialization of a local
    // static runs once even when several threads arrive together, and the table is read-only
    // afterwards.
    static const TRoutineTable table = BuildRoutineTable();
    for (const TSourceRow& row : Matrix) {
        // A type absent from TargetOrder is not registered as a target, even if its group bit is
        // set in a row, so a new data type has to be added there as well as in GroupOf and the
        // matrix.
        for (uint16_t dest : TargetOrder) {
            if (!IsTarget(row, dest))
                continue;
            // Currency's own routine into the four-digit decimal; the way back is the
            // Double's.
            const TConvertProcedure get = row.Source == dtCurrency && dest == dtDecimalCurrency
                                              ? &DC::CurrencyToDecimalCurrency
                                              : Routine(table, row.Source, dest);
            // Worked out for the direction from the row's source to dest. The opposite direction
            // gets its own sizes if the matrix has a row that allows it.
            const TSizes sizes = SizesOf(row.Source, dest);
            // The way back is found by exchanging the two types, whether or not the matrix has
            // that pair as a registration of its own. For dtBlob to dtString this passes
            // MemoToString and StringToMemo. Before a group is added to a row, both directions
            // need an entry in the routine list or a redirect in Routine, or a null pointer is
            // passed on.
            manager.AddOnDemandConverter(row.Source, dest, get, Routine(table, dest, row.Source),
                                         sizes.Length, sizes.Scale);
        }
    }
}

} // namespace tessaly
