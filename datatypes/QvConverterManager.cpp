/*
 * Keeps converters in hash tables and finds the one that fits a database column or an ordered pair
 * of data types. The manager builds a converter object from its arguments and hands it to one of
 * two dictionaries, both derived from an open-addressing table that owns its entries. Adding
 * follows a fixed order: grow at the threshold, hash the two type words, probe for an equal entry,
 * then store at the empty slot where the probe stopped. Lookups repeat the hash and probe and
 * return a pointer the dictionary still owns, or null. Map rules also ask the manager for default
 * date and time formats.
 */
#include "datatypes/QvConverterManager.h"

#include <atomic>

namespace tessaly {

using namespace QvDataTypeMapConsts;

namespace {

// The null start value is a constant initialisation, done before any start-up code runs, so a
// procedure registered while the program starts is not overwritten by this line afterwards.
std::atomic<TConverterManager::TRegisterProc> GDefaultRegistration{nullptr};

// A limit of -1 leaves that side open, and a value of -1 fits whatever the limits are. With limits
// -1 and 50, a value of 30 matches and 51 does not; with 10 and 50, a value of -1 still matches.
bool BoundsMatch(int32_t value, int32_t lo, int32_t hi) {
    return value == -1 || ((lo == -1 || lo <= value) && (hi == -1 || value <= hi));
}

} // namespace

// ---- TQvMapRules: the formats of the manager

// Defined beside the manager whose formats it reads: the map rules sit below it.
std::string TQvMapRules::DefaultFormatFor(uint16_t fieldType, const std::string& format) const {
    // A format given by the caller wins. The manager is consulted only for the date and time types
    // below, so GetConverterManager must yield one for them.
    if (!format.empty())
        return format;
    switch (fieldType) {
    case dtDate:
        return GetConverterManager()->GetDateFormat();
    case dtTime:
        return GetConverterManager()->GetTimeFormat();
    case dtDateTime:
    case dtSQLTimeStamp:
    case dtSQLTimeStampOffset:
        return GetConverterManager()->GetDateTimeFormat();
    default:
        return std::string();
    }
}

// ---- TConverterDictionary ------------------------------------------------------------

TConverterDictionary::TConverterDictionary(int32_t capacity) {
    if (capacity < 0)
        throw EDataTypeMappingError(SListCapacityError);
    FGrowThreshold = 0;
    // A capacity of 0 equals the current one and returns at once, so no array exists until the
    // first Add. During construction the virtual Rehash resolves to this class's version, even
    // when a derived dictionary is being built.
    SetCapacity(capacity);
}

TConverterDictionary::~TConverterDictionary() {
    Clear();
}

// Frees the converters, so pointers handed out by Find are dead afterwards. The table stays
// usable: with count and threshold both 0, the next Add sees 0 >= 0 and grows to 4 slots before it
// probes.
void TConverterDictionary::Clear() {
    for (TConverterDictionaryItem& item : FItems) {
        if (item.HashCode != 0)
            delete item.Value;
    }
    FItems.clear();
    FItems.shrink_to_fit();
    FCount = 0;
    FGrowThreshold = 0;
}

// The two words are shifted differently so that a pair and its reverse tend to hash apart: (1, 2)
// gives 4096 ^ 1024 ^ 64 ^ 16 ^ 3 = 5203 and returns 5204, while (2, 1) returns 8844.
int32_t TConverterDictionary::Hash(uint16_t a, uint16_t b) {
    uint32_t h;
    if (a == 0 && b == 0) {
        h = 42;
    } else {
        const uint32_t x = a, y = b;
        h = (x << 12) ^ (y << 9) ^ (x << 6) ^ (y << 3) ^ (x ^ y);
    }
    // Zero is reserved for empty slots, hence the added 1. Two 16-bit words keep h below 2^28, so
    // the addition cannot wrap back to 0.
    return static_cast<int32_t>(((h & 0x7FFFFFFF) + 1) & 0x7FFFFFFF);
}

void TConverterDictionary::SetCapacity(int32_t capacity) {
    if (capacity == Capacity())
        return;
    // A request for 0 passes this test only when there are no entries, so the Clear below then
    // releases just the array.
    if (capacity < FCount)
        throw EDataTypeMappingError(SListCapacityError);
    if (capacity == 0) {
        Clear();
        return;
    }
    // Probing masks the hash with capacity - 1, so the size must be a power of two. A request for
    // 5 gives 8, since 8 / 4 + 8 / 2 = 6 covers it; a request for 256 finds 192 too small and
    // gives 512. The 64-bit counter can pass 2^31 without overflow before the limit is checked.
    int64_t c = 4;
    while (c < capacity)
        c *= 2;
    // Keep at least a quarter of the slots free of the requested entries.
    if (c / 4 + c / 2 < capacity)
        c *= 2;
    if (c > (int64_t(1) << 30))
        throw EDataTypeMappingError(SListCapacityError);
    Rehash(static_cast<int32_t>(c));
}

void TConverterDictionary::Grow() {
    Rehash(Capacity() == 0 ? 4 : Capacity() * 2);
}

// The loop ends only at an empty slot, so the array must have one. With 8 slots, hash 5204 starts
// at 5204 & 7 = 4, then tries 5, 6, 7 and wraps to 0.
int32_t TConverterDictionary::FindEmptySlot(int32_t hash) const {
    const int32_t mask = Capacity() - 1;
    int32_t i = hash & mask;
    while (FItems[i].HashCode != 0)
        i = (i + 1) & mask;
    return i;
}

// Slot positions depend on the capacity, so entries are placed anew from their stored hash codes.
// Only pointers move: converters keep their addresses and FCount stays as it is, but slot indices
// and probe results obtained earlier no longer hold.
void TConverterDictionary::Rehash(int32_t newCapacity) {
    std::vector<TConverterDictionaryItem> old;
    old.swap(FItems);
    FItems.assign(static_cast<size_t>(newCapacity), TConverterDictionaryItem{});
    FGrowThreshold = newCapacity / 2;
    for (const TConverterDictionaryItem& item : old)
        if (item.HashCode != 0)
            FItems[FindEmptySlot(item.HashCode)] = item;
}

// Probe reports a free slot as its complement, which is negative even for slot 0 (~0 is -1);
// complementing again restores the index. The result must come from the present array, with no
// growth in between.
void TConverterDictionary::StoreAt(int32_t probeResult, int32_t hash, std::unique_ptr<TObject> value) {
    TConverterDictionaryItem& slot = FItems[~probeResult];
    slot.HashCode = hash;
    slot.Value = value.release();
    ++FCount;
}

// ---- TFetchConverterDictionary -------------------------------------------------------

void TFetchConverterDictionary::Add(std::unique_ptr<TFetchConverter> converter) {
    // Growth comes before the probe because a rehash would invalidate the slot found, and an empty
    // array has no slot to store into.
    if (Count() >= GrowThreshold())
        Grow();
    const TFetchConverter& c = *converter;
    // The hash covers only the two types, so converters for one pair with different bounds share a
    // hash code and the match must compare the bounds too. Only identical bounds count as a
    // duplicate: lengths 1 to 10 and 5 to 20 can both be stored.
    const int32_t hash = Hash(c.DBType, c.DestDataType);
    const int32_t slot = Probe(hash, [&](TObject* value) {
        const auto* f = static_cast<const TFetchConverter*>(value);
        return f->DBType == c.DBType && f->DestDataType == c.DestDataType &&
               f->DBLengthMin == c.DBLengthMin && f->DBLengthMax == c.DBLengthMax &&
               f->DBScaleMin == c.DBScaleMin && f->DBScaleMax == c.DBScaleMax;
    });
    if (slot >= 0)
        throw EDataTypeMappingError(SListDuplicateError);
    StoreAt(slot, hash, std::move(converter));
}

TFetchConverter* TFetchConverterDictionary::Find(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                 uint16_t destDataType) const {
    // Unlike in Add, the bounds are tested as ranges here. When several ranges accept the column,
    // the first one along the probe sequence is returned.
    const int32_t slot = Probe(Hash(dbType, destDataType), [&](TObject* value) {
        const auto* f = static_cast<const TFetchConverter*>(value);
        return f->DBType == dbType && f->DestDataType == destDataType &&
               BoundsMatch(dbLength, f->DBLengthMin, f->DBLengthMax) &&
               BoundsMatch(dbScale, f->DBScaleMin, f->DBScaleMax);
    });
    return slot >= 0 ? static_cast<TFetchConverter*>(Items()[slot].Value) : nullptr;
}

// ---- TOnDemandConverterDictionary -----------------------------------------------------

void TOnDemandConverterDictionary::Add(std::unique_ptr<TOnDemandConverter> converter) {
    if (Count() >= GrowThreshold())
        Grow();
    const uint16_t s = converter->SourceDataType, d = converter->DestDataType;
    const int32_t hash = Hash(s, d);
    // Source and destination are compared in order, so a converter from one type to another does
    // not block one registered for the opposite direction.
    const int32_t slot = Probe(hash, [&](TObject* value) {
        const auto* o = static_cast<const TOnDemandConverter*>(value);
        return o->SourceDataType == s && o->DestDataType == d;
    });
    if (slot >= 0)
        throw EDataTypeMappingError(SListDuplicateError);
    StoreAt(slot, hash, std::move(converter));
}

TOnDemandConverter* TOnDemandConverterDictionary::Find(uint16_t sourceDataType, uint16_t destDataType) const {
    const int32_t slot = Probe(Hash(sourceDataType, destDataType), [&](TObject* value) {
        const auto* o = static_cast<const TOnDemandConverter*>(value);
        return o->SourceDataType == sourceDataType && o->DestDataType == destDataType;
    });
    return slot >= 0 ? static_cast<TOnDemandConverter*>(Items()[slot].Value) : nullptr;
}

// Does nothing when the model pair is not registered, so that pair must be added first. The entry
// is cloned because the dictionary deletes each stored object itself. A new pair that is already
// taken makes Add raise the duplicate error.
void TOnDemandConverterDictionary::AddWithSource(uint16_t sourceDataType, uint16_t destDataType,
                                                 uint16_t newSourceDataType) {
    if (const TOnDemandConverter* found = Find(sourceDataType, destDataType)) {
        auto copy = found->Clone();
        copy->SourceDataType = newSourceDataType;
        Add(std::move(copy));
    }
}

void TOnDemandConverterDictionary::AddWithDest(uint16_t sourceDataType, uint16_t destDataType,
                                               uint16_t newDestDataType) {
    if (const TOnDemandConverter* found = Find(sourceDataType, destDataType)) {
        auto copy = found->Clone();
        copy->DestDataType = newDestDataType;
        Add(std::move(copy));
    }
}

void TOnDemandConverterDictionary::AddForType(uint16_t oldType, uint16_t newType) {
    // Copies are made first: adding may rehash the array being walked.
    std::vector<std::unique_ptr<TOnDemandConverter>> copies;
    for (const TConverterDictionaryItem& item : Items()) {
        if (item.HashCode == 0)
            continue;
        const auto* o = static_cast<const TOnDemandConverter*>(item.Value);
        if (o->SourceDataType != oldType && o->DestDataType != oldType)
            continue;
        auto copy = o->Clone();
        // Only one side is replaced: a converter from oldType to itself becomes one from newType
        // to oldType.
        if (copy->SourceDataType == oldType)
            copy->SourceDataType = newType;
        else
            copy->DestDataType = newType;
        copies.push_back(std::move(copy));
    }
    // If a pair is already present, Add raises here; copies added before it stay registered and
    // the rest are freed with the vector.
    for (auto& copy : copies)
        Add(std::move(copy));
}

// ---- TConverterManager ----------------------------------------------------------------

TConverterManager::TConverterManager()
    : FFetchConverters(std::make_unique<TFetchConverterDictionary>(256)),
      FOnDemandConverters(std::make_unique<TOnDemandConverterDictionary>(1024)) {
    // The dictionaries must exist by now, since the procedure fills them. A derived manager is not
    // yet built at this point, so virtual calls made by the procedure reach this class's versions.
    if (TRegisterProc proc = GDefaultRegistration.load())
        proc(*this);
}

TConverterManager::~TConverterManager() {
    FFetchConverters->Clear();
    FOnDemandConverters->Clear();
}

void TConverterManager::SetDefaultRegistration(TRegisterProc proc) {
    GDefaultRegistration.store(proc);
}

// All four limits are -1, so a column of any length and scale matches; it is fetched as the
// destination type itself, with no conversion routines.
void TConverterManager::AddFetchConverter(uint16_t dbType, uint16_t destDataType) {
    AddFetchConverter(dbType, -1, -1, -1, -1, destDataType, destDataType, nullptr, nullptr);
}

void TConverterManager::AddFetchConverter(uint16_t dbType, uint16_t destDataType, uint16_t fetchDataType,
                                          TConvertProcedure getDataConverter,
                                          TConvertProcedure putDataConverter) {
    AddFetchConverter(dbType, -1, -1, -1, -1, destDataType, fetchDataType, getDataConverter,
                      putDataConverter);
}

void TConverterManager::AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                          int32_t dbScaleMin, int32_t dbScaleMax, uint16_t destDataType) {
    AddFetchConverter(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax, destDataType, destDataType,
                      nullptr, nullptr);
}

void TConverterManager::AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                          int32_t dbScaleMin, int32_t dbScaleMax, uint16_t destDataType,
                                          uint16_t fetchDataType, TConvertProcedure getDataConverter,
                                          TConvertProcedure putDataConverter) {
    auto c = std::make_unique<TFetchConverter>();
    c->DBType = dbType;
    c->DBLengthMin = dbLengthMin;
    c->DBLengthMax = dbLengthMax;
    c->DBScaleMin = dbScaleMin;
    c->DBScaleMax = dbScaleMax;
    c->DestDataType = destDataType;
    c->FetchDataType = fetchDataType;
    c->GetDataConverter = getDataConverter;
    c->PutDataConverter = putDataConverter;
    FFetchConverters->Add(std::move(c));
}

TFetchConverter* TConverterManager::FindFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                                       uint16_t destDataType) const {
    return FFetchConverters->Find(dbType, dbLength, dbScale, destDataType);
}

void TConverterManager::AddOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType,
                                             TConvertProcedure getDataConverter,
                                             TConvertProcedure putDataConverter, TCalcSizeFunc calcLength,
                                             TCalcSizeFunc calcScale) {
    auto c = std::make_unique<TOnDemandConverter>();
    c->SourceDataType = sourceDataType;
    c->DestDataType = destDataType;
    c->GetDataConverter = getDataConverter;
    c->PutDataConverter = putDataConverter;
    c->CalcLength = calcLength;
    c->CalcScale = calcScale;
    FOnDemandConverters->Add(std::move(c));
}

TOnDemandConverter* TConverterManager::FindOnDemandConverter(uint16_t sourceDataType,
                                                             uint16_t destDataType) const {
    return FOnDemandConverters->Find(sourceDataType, destDataType);
}

void TConverterManager::AddOnDemandConverterWithSource(uint16_t sourceDataType, uint16_t destDataType,
                                                       uint16_t newSourceDataType) {
    FOnDemandConverters->AddWithSource(sourceDataType, destDataType, newSourceDataType);
}

void TConverterManager::AddOnDemandConverterWithDest(uint16_t sourceDataType, uint16_t destDataType,
                                                     uint16_t newDestDataType) {
    FOnDemandConverters->AddWithDest(sourceDataType, destDataType, newDestDataType);
}

void TConverterManager::AddOnDemandConvertersForType(uint16_t oldType, uint16_t newType) {
    FOnDemandConverters->AddForType(oldType, newType);
}

} // namespace tessaly
