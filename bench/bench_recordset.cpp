// The record set's block fetch: one million preset six-column rows fetched in blocks
// of 100 (FetchBlock: a block allocated in one piece, the rows written by the test's
// FetchBlockRows, the items linked onto the chain). Prints ns per row and the bytes
// each stored row takes (slot and record, block headers spread over their rows).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dataset/MemDataRaw.h"
#include "dataset/QvRecordSet.h"
#include "runtime/RtlUnits.h"

namespace tessaly {
void RegisterDataUnits();
}

using namespace tessaly;

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for a driver's command without any server: it holds only the cursor state and a row
// counter. Execute rewinds the counter and sets csExecuted; FetchBlockRows advances it and sets
// csFetched when the rows run out.
class TBenchCommand : public TQvCommand {
public:
    bool GetPrepared() override { return false; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void Execute() override {
        Next = 0;
        FState = csExecuted;
    }
    int32_t Rows = 0;
    // Number of the next row to write. It lives here, not in FetchBlockRows, so that each block
    // goes on where the last one stopped.
    int32_t Next = 0;

private:
    TCursorState FState = csInactive;
};

// Writes rows the way a driver's fetch does: each value straight into its slot.
class TBenchRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TBenchRecordSet, TQvRecordSet)
public:
    // The cast holds because CreateCommand adopts a TBenchCommand and nothing else.
    TBenchCommand* Cmd() const { return static_cast<TBenchCommand*>(GetCommand()); }

protected:
    void CreateCommand() override {
        AdoptCommand(TQvCommand::Create<TBenchCommand>());
        GetCommand()->SetCommandType(ctCursor);
    }
    void InternalCreateFieldDescs() override {
        // FetchBlockRows writes by position and fixed type, so the order and types here must agree
        // with it.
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
            f->SetFieldNo(static_cast<uint16_t>(Fields().Count() + 1));
            Fields().Add(f.release());
        }
    }
    // Fills the block's slots in order until the block is full or the command has no rows left,
    // and reports the number written in rowsFetched. With 250 rows and blocks of 100, three calls
    // write 100, 100 and 50.
    void FetchBlockRows(PBlockHeader block, bool, int32_t& rowsFetched) override {
        TBenchCommand* cmd = Cmd();
        rowsFetched = 0;
        // The indicator bytes, one per field, start where the column data ends.
        const int32_t indicators = DataSize();
        const int32_t fieldCount = Fields().Count();
        while (rowsFetched < block->ItemCount && cmd->Next < cmd->Rows) {
            auto* rec = static_cast<uint8_t*>(GetRecordPtr(BlockMan().Slot(block, rowsFetched)));
            const int32_t i = cmd->Next++;
            memraw::Write<int32_t>(rec, Fields()[0]->DataOffset(), i);
            // Widened before multiplying: for row 999999 the product is about 10^12, far beyond 32
            // bits.
            memraw::Write<int64_t>(rec, Fields()[1]->DataOffset(), int64_t(i) * 1000003);
            memraw::Write<double>(rec, Fields()[2]->DataOffset(), i * 0.25);
            // The length, 8, leaves out the terminating zero; the copy of 9 bytes includes it.
            memraw::Write<uint16_t>(rec, Fields()[3]->Offset(), 8);
            std::memcpy(rec + Fields()[3]->DataOffset(), "customer", 9);
            // Each row is one second after the last: row 43200 gets 45000.5.
            memraw::Write<double>(rec, Fields()[4]->DataOffset(), 45000.0 + i / 86400.0);
            memraw::Write<int32_t>(rec, Fields()[5]->DataOffset(), i % 97);
            std::memset(rec + indicators, 0, static_cast<size_t>(fieldCount));
            ++rowsFetched;
        }
        // Only a block left short ends the fetch. When the row count is a multiple of the block
        // size, the last full block leaves the state alone, and it takes a further call, writing
        // no rows, to set csFetched.
        if (rowsFetched < block->ItemCount)
            cmd->SetCursorState(csFetched);
    }
};

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

} // namespace

int main(int argc, char** argv) {
    const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
    RegisterDataUnits();
    StartUnits();
    double best = 0;
    double bytesPerRow = 0;
    for (int trial = 0; trial < 5; ++trial) {
        // A new record set for each trial, so every run allocates its blocks again. It is
        // destroyed at the end of the loop body, before StopUnits.
        auto rs = TData::Create<TBenchRecordSet>();
        // Has to be set before the fetch: at the initial 0 no row would be written.
        rs->Cmd()->Rows = rows;
        // The division by 100.0 below relies on this block size.
        rs->SetProp(propFetchRows, Variant(int32_t(100)));
        rs->InitFields();
        const auto start = Clock::now();
        rs->Open();
        rs->FetchAll();
        const double ns = Seconds(start) * 1e9 / rows;
        // A time for the wrong number of rows would mean nothing, so a mismatch ends the run with
        // exit code 1.
        if (rs->GetRecordCount() != rows) {
            std::fprintf(stderr, "fetched %d rows of %d\n", rs->GetRecordCount(), rows);
            return 1;
        }
        // The first trial is taken as it is, since no time could be below the initial 0.
        if (trial == 0 || ns < best)
            best = ns;
        const double slot = static_cast<double>(sizeof(TItemHeader) + rs->RecordSize());
        // Spreads one block header over 100 rows, which counts every block as full.
        bytesPerRow = slot + static_cast<double>(sizeof(TBlockHeader)) / 100.0;
    }
    std::printf("FetchBlock, %d rows of 6 columns in blocks of 100: %.1f ns/row, %.1f bytes/row\n", rows,
                best, bytesPerRow);
    StopUnits();
    return 0;
}
