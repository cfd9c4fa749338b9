// In-memory record set: storing, walking and sorting one million six-column rows.
// Prints ns per row for the store (AllocItem + PutRecord) and the walk (GetNextRecord
// reading the row in place), and the time of sorts by two columns and of the deep
// shapes of a quick sort (sorted, reversed and equal keys) on a small thread stack.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "dataset/MemDataRaw.h"
#include "dataset/MemDataRecords.h"
#include "runtime/RtlThreads.h"
#include "runtime/RtlUnits.h"

namespace tessaly {
void RegisterDataUnits();
}

using namespace tessaly;

namespace {

using Clock = std::chrono::steady_clock;

class TBenchData : public TMemData {
    TESSALY_CLASS(TBenchData, TMemData)
public:
    TBenchData() = default;
    void Start() {
        InitFields();
        Open();
    }

protected:
    void InternalCreateFieldDescs() override {
        // Fill addresses these columns by position, f[0] to f[5], and writes each with a fixed
        // type, so a change of order or type here must be matched there.
        const struct {
            const char* Name;
            uint16_t Type;
            uint16_t Length;
        } columns[] = {{"Id", dtInt32, 0},     {"Big", dtInt64, 0},   {"Price", dtDouble, 0},
                       {"Name", dtString, 20}, {"At", dtDateTime, 0}, {"Group", dtInt32, 0}};
        for (const auto& c : columns) {
            std::unique_ptr<TFieldDesc> f = CreateFieldDesc();
            f->SetName(c.Name);
            f->SetDataType(c.Type);
            f->SetLength(c.Length);
            f->SetSize(GetFieldDataSize(c.Type, c.Length));
            // The number is taken before Add, so FieldNo runs from 1 to 6 while the list index
            // runs from 0 to 5.
            f->SetFieldNo(static_cast<uint16_t>(Fields().Count() + 1));
            // release() gives up the unique_ptr's hold, leaving the list with the raw pointer.
            Fields().Add(f.release());
        }
    }
};

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Stores `rows` rows; key(i) gives the Group column.
template <class Key> std::unique_ptr<TBenchData> Fill(int rows, Key key, double* nsPerRow) {
    auto d = TData::Create<TBenchData>();
    d->Start();
    void* rec = nullptr;
    d->AllocRecBuf(rec);
    // One buffer serves every row. The loop writes only the column values, so whatever else the
    // record holds keeps these zeros in each row stored.
    std::memset(rec, 0, static_cast<size_t>(d->RecordSize()));
    TFieldDescs& f = d->Fields();
    // The fixed seed and the four draws per row, always in the same order, give the same rows on
    // every run.
    std::mt19937 random(7);
    const auto start = Clock::now();
    for (int i = 0; i < rows; ++i) {
        uint8_t* r = static_cast<uint8_t*>(rec);
        memraw::Write<int32_t>(r, f[0]->DataOffset(), i);
        // Widened before the shift: a 32-bit draw moved up by 20 bits needs up to 52.
        memraw::Write<int64_t>(r, f[1]->DataOffset(), static_cast<int64_t>(random()) << 20);
        memraw::Write<double>(r, f[2]->DataOffset(), (random() % 100000) / 100.0);
        char name[16];
        const int n = std::snprintf(name, sizeof name, "name%07u", static_cast<unsigned>(random() % 1000000));
        // A string takes two writes: its length at Offset(), then its characters at DataOffset().
        // The name is always 11 characters, four letters and seven digits, and n + 1 takes the
        // terminating zero along.
        memraw::Write<uint16_t>(r, f[3]->Offset(), static_cast<uint16_t>(n));
        std::memcpy(r + f[3]->DataOffset(), name, static_cast<size_t>(n) + 1);
        // The fraction is a random millisecond of a day: a remainder of 43200000 gives 45000.5.
        memraw::Write<double>(r, f[4]->DataOffset(), 45000.0 + (random() % 86400000) / 86400000.0);
        memraw::Write<int32_t>(r, f[5]->DataOffset(), key(i));
        PItemHeader item = d->AppendItem();
        d->BlockMan().PutRecord(item, rec);
    }
    // Runs before the clock is read, so the time per row covers this call and the making of the
    // values as well as the storing.
    d->ReorderItems(nullptr, roFull);
    if (nsPerRow != nullptr)
        *nsPerRow = Seconds(start) * 1e9 / rows;
    TData::FreeRecBuf(rec);
    return d;
}

// Runs one sort on a thread created with a stack size of 256 KiB, so that a sort whose recursion
// grew with the row count would show up. It keeps a reference and a bare pointer, which must both
// outlive the thread.
class TSortThread : public TThread {
public:
    TSortThread(TBenchData& d, const char* order) : TThread(256 * 1024), FData(d), FOrder(order) {}
    // Written by the thread at the end of Execute and read by SortOnSmallStack after WaitFor.
    double Elapsed = 0;

protected:
    void Execute() override {
        const auto start = Clock::now();
        FData.SetIndexFieldNames(FOrder);
        Elapsed = Seconds(start);
    }

private:
    TBenchData& FData;
    const char* FOrder;
};

double SortOnSmallStack(TBenchData& d, const char* order) {
    TSortThread t(d, order);
    t.Start();
    t.WaitFor(600000);
    return t.Elapsed;
}

} // namespace

// Global because the key functions in main are stored as plain function pointers: a lambda that
// captured a local row count would not convert to one.
int Rows = 1000000;

int main(int argc, char** argv) {
    if (argc > 1)
        Rows = std::atoi(argv[1]);
    RegisterDataUnits();
    StartUnits();
    double storeNs = 0;
    auto d = Fill(
        Rows, [](int i) { return (i * 7919) % 1000; }, &storeNs);

    const auto walkStart = Clock::now();
    // Printed at the end, so the compiler can't drop the reads that the walk is there to time.
    int64_t sum = 0;
    for (int pass = 0; pass < 5; ++pass) {
        // Each pass starts over from the beginning; the call in the loop's first clause then moves
        // to the first row, before GetEof is asked.
        d->SetToBegin();
        for (d->GetNextRecord(nullptr); !d->GetEof(); d->GetNextRecord(nullptr))
            sum += memraw::Read<int32_t>(d->GetRecordPtr(d->GetCurrentItem()), 0);
    }
    const double walkNs = Seconds(walkStart) * 1e9 / (5.0 * Rows);

    const double sortTwo = SortOnSmallStack(*d, "Group; Name DESC");
    const double sortBack = SortOnSmallStack(*d, "");
    std::fflush(stdout);
    std::printf("rows: %d, six columns, record %d bytes\n", Rows, d->RecordSize());
    std::printf("store (AppendItem + PutRecord): %.1f ns/row\n", storeNs);
    std::printf("walk (GetNextRecord, row read in place): %.1f ns/row (checksum %lld)\n", walkNs,
                static_cast<long long>(sum));
    std::printf("sort by Group; Name DESC: %.3f s\n", sortTwo);
    std::printf("back to fetch order: %.3f s\n", sortBack);
    // With four rows the keys are 0, 1, 2, 3, then 4, 3, 2, 1, then 7, 7, 7, 7.
    const struct {
        const char* Name;
        int (*Key)(int);
    } shapes[] = {{"sorted", [](int i) { return i; }},
                  {"reversed", [](int i) { return Rows - i; }},
                  {"equal", [](int) { return 7; }}};
    for (const auto& shape : shapes) {
        // Filled anew for each shape, so no sort starts from the order an earlier one left.
        auto s = Fill(Rows, shape.Key, nullptr);
        std::printf("sort of %s keys on a 256 KiB stack: %.3f s\n", shape.Name,
                    SortOnSmallStack(*s, "Group"));
    }
    // Freed by hand because d would otherwise live until main returns, after StopUnits.
    d.reset();
    StopUnits();
    return 0;
}
