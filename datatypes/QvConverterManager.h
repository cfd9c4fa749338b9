#pragma once
// The converter registry the mapping machinery consults.
//
// Fetch converters: a server column of database type T, length and scale within
// bounds, mapped to data type D, is fetched and stored as data type F.
// On-demand converters: for an ordered pair of data types (S, D), the routine from S
// to D, the routine back, and the size converters deriving D's length and scale.
//
// Both live in open-addressing hash dictionaries kept at most half full, whose slots
// hold the hash code beside the object so that a probe compares codes before touching
// any converter. A manager is filled before it is published and only read afterwards,
// so lookups from several threads need no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datatypes/QvDataTypeMap.h"
#include "runtime/RtlObject.h"

namespace tessaly {

class TFetchConverter : public TObject {
    TESSALY_CLASS(TFetchConverter, TObject)
public:
    uint16_t DBType = 0;
    int32_t DBLengthMin = -1;
    int32_t DBLengthMax = -1;
    int32_t DBScaleMin = -1;
    int32_t DBScaleMax = -1;
    uint16_t DestDataType = 0;
    uint16_t FetchDataType = 0;
    // Stored unchanged and never called by the driver itself.
    TConvertProcedure GetDataConverter = nullptr;
    TConvertProcedure PutDataConverter = nullptr;
};

class TOnDemandConverter : public TObject {
    TESSALY_CLASS(TOnDemandConverter, TObject)
public:
    uint16_t SourceDataType = 0;
    uint16_t DestDataType = 0;
    TCalcSizeFunc CalcLength = nullptr;
    TCalcSizeFunc CalcScale = nullptr;
    TConvertProcedure GetDataConverter = nullptr;
    TConvertProcedure PutDataConverter = nullptr;

    std::unique_ptr<TOnDemandConverter> Clone() const { return std::make_unique<TOnDemandConverter>(*this); }
};

struct TConverterDictionaryItem {
    int32_t HashCode = 0; // 0 marks an empty slot
    TObject* Value = nullptr;
};

// The dictionary owns its values. Capacity is 0 or a power of two; an insertion
// first grows the array when Count reaches GrowThreshold (capacity / 2).
class TConverterDictionary : public TObject {
    TESSALY_CLASS(TConverterDictionary, TObject)
public:
    // A negative capacity raises EDataTypeMappingError "List capacity out of bounds".
    explicit TConverterDictionary(int32_t capacity = 0);
    ~TConverterDictionary() override;
    TConverterDictionary(const TConverterDictionary&) = delete;
    TConverterDictionary& operator=(const TConverterDictionary&) = delete;

    int32_t Count() const { return FCount; }
    int32_t Capacity() const { return static_cast<int32_t>(FItems.size()); }
    int32_t GrowThreshold() const { return FGrowThreshold; }
    const std::vector<TConverterDictionaryItem>& Items() const { return FItems; }
    void Clear();
    void SetCapacity(int32_t capacity);

    // The stored hash code of a pair of words (never 0).
    static int32_t Hash(uint16_t a, uint16_t b);

protected:
    void Grow();
    virtual void Rehash(int32_t newCapacity);
    // The first empty slot of the probe sequence of `hash` (capacity must be > 0).
    int32_t FindEmptySlot(int32_t hash) const;
    // Walks the probe sequence of `hash`: the slot index when `match` accepts an
    // occupant, else the bitwise complement of the empty slot where it stopped
    // (-1 for an empty array).
    template <class TMatch> int32_t Probe(int32_t hash, TMatch match) const {
        if (FItems.empty())
            return -1;
        const int32_t mask = Capacity() - 1;
        int32_t i = hash & mask;
        for (int32_t n = 0; n < Capacity(); ++n, i = (i + 1) & mask) {
            const TConverterDictionaryItem& item = FItems[i];
            if (item.HashCode == 0)
                return ~i;
            if (item.HashCode == hash && match(item.Value))
                return i;
        }
        return ~Capacity(); // cannot happen: the array is never more than half full
    }
    // Stores `value` at the empty slot ~probeResult; takes ownership.
    void StoreAt(int32_t probeResult, int32_t hash, std::unique_ptr<TObject> value);

private:
    std::vector<TConverterDictionaryItem> FItems;
    int32_t FCount = 0;
    int32_t FGrowThreshold = 0;
};

class TFetchConverterDictionary : public TConverterDictionary {
    TESSALY_CLASS(TFetchConverterDictionary, TConverterDictionary)
public:
    using TConverterDictionary::TConverterDictionary;
    // Raises "List does not allow duplicates" for an entry with the same type, bounds
    // and destination (the new converter is then freed, the dictionary unchanged).
    void Add(std::unique_ptr<TFetchConverter> converter);
    TFetchConverter* Find(uint16_t dbType, int32_t dbLength, int32_t dbScale, uint16_t destDataType) const;
};

class TOnDemandConverterDictionary : public TConverterDictionary {
    TESSALY_CLASS(TOnDemandConverterDictionary, TConverterDictionary)
public:
    using TConverterDictionary::TConverterDictionary;
    void Add(std::unique_ptr<TOnDemandConverter> converter);
    TOnDemandConverter* Find(uint16_t sourceDataType, uint16_t destDataType) const;
    void AddWithSource(uint16_t sourceDataType, uint16_t destDataType, uint16_t newSourceDataType);
    void AddWithDest(uint16_t sourceDataType, uint16_t destDataType, uint16_t newDestDataType);
    void AddForType(uint16_t oldType, uint16_t newType);
};

class TConverterManager : public TObject {
    TESSALY_CLASS(TConverterManager, TObject)
public:
    // Builds the two dictionaries (256 and 1024 requested entries) and registers the
    // default on-demand table through RegisterDefaultConverters when one is set.
    TConverterManager();
    ~TConverterManager() override;
    TConverterManager(const TConverterManager&) = delete;
    TConverterManager& operator=(const TConverterManager&) = delete;

    TFetchConverterDictionary& FetchConverters() { return *FFetchConverters; }
    TOnDemandConverterDictionary& OnDemandConverters() { return *FOnDemandConverters; }

    void AddFetchConverter(uint16_t dbType, uint16_t destDataType);
    void AddFetchConverter(uint16_t dbType, uint16_t destDataType, uint16_t fetchDataType,
                           TConvertProcedure getDataConverter, TConvertProcedure putDataConverter);
    void AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                           int32_t dbScaleMax, uint16_t destDataType);
    void AddFetchConverter(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax, int32_t dbScaleMin,
                           int32_t dbScaleMax, uint16_t destDataType, uint16_t fetchDataType,
                           TConvertProcedure getDataConverter, TConvertProcedure putDataConverter);
    TFetchConverter* FindFetchConverter(uint16_t dbType, int32_t dbLength, int32_t dbScale,
                                        uint16_t destDataType) const;

    void AddOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType,
                              TConvertProcedure getDataConverter, TConvertProcedure putDataConverter,
                              TCalcSizeFunc calcLength = nullptr, TCalcSizeFunc calcScale = nullptr);
    // No fallback: a pair registered only in the other direction is not found.
    TOnDemandConverter* FindOnDemandConverter(uint16_t sourceDataType, uint16_t destDataType) const;
    void AddOnDemandConverterWithSource(uint16_t sourceDataType, uint16_t destDataType,
                                        uint16_t newSourceDataType);
    void AddOnDemandConverterWithDest(uint16_t sourceDataType, uint16_t destDataType,
                                      uint16_t newDestDataType);
    void AddOnDemandConvertersForType(uint16_t oldType, uint16_t newType);
    void ClearFetchConverters() { FFetchConverters->Clear(); }
    void ClearOnDemandConverters() { FOnDemandConverters->Clear(); }

    virtual std::string GetDateFormat() const { return std::string(); }
    virtual std::string GetTimeFormat() const { return std::string(); }
    virtual std::string GetDateTimeFormat() const { return std::string(); }
    virtual uint16_t GetDBProvider() const { return 0; }

    // The default on-demand table lives with the converters; they register it here
    // when their unit starts, and every manager made afterwards begins with it.
    using TRegisterProc = void (*)(TConverterManager& manager);
    static void SetDefaultRegistration(TRegisterProc proc);

private:
    std::unique_ptr<TFetchConverterDictionary> FFetchConverters;
    std::unique_ptr<TOnDemandConverterDictionary> FOnDemandConverters;
};

// Size converters: the length or scale of a converted value from the source's.
class TSizeConverters {
public:
    static int32_t SameSize(int32_t value) { return value; }
    static int32_t DoubleSize(int32_t value) {
        return static_cast<int32_t>(static_cast<uint32_t>(value) << 1);
    }
    static int32_t HalfSize(int32_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value) >> 1); }
    static int32_t ZeroSize(int32_t) { return 0; }
    static int32_t Size20(int32_t) { return 20; }
    static int32_t Size32(int32_t) { return 32; }
    static int32_t GuidStrSize(int32_t) { return 38; }
};

} // namespace tessaly
