#pragma once
// A record set over a command that answers every query with preset columns and rows,
// and remembers each SQL text it was given: the stand-in for a driver's record set in
// the metadata and loader tests.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MemDataTestUtil.h"
#include "dataset/QvRecordSet.h"

namespace tessaly::testutil {

class TPresetCommand : public TQvCommand {
public:
    TSQLParserClass GetParserClass() const override { return TSQLParser::ClassRef(); }
    bool GetPrepared() override { return FState >= csPrepared; }
    TCursorState GetCursorState() override { return FState; }
    void SetCursorState(TCursorState value) override { FState = value; }
    void SetSQL(const std::string& value) override {
        Texts.push_back(value);
        TQvCommand::SetSQL(value);
    }
    void Execute() override {
        if (!FailWith.empty())
            throw Exception(FailWith);
        Next = 0;
        FState = csExecuted;
    }

    std::vector<std::string> Texts;
    std::vector<std::vector<Variant>> Rows;
    size_t Next = 0;
    std::string FailWith;

private:
    TCursorState FState = csInactive;
};

// A connection whose record sets describe the table it is given: its columns, which of
// them are read-only, and the rows every query returns; it keeps each query's text.
class TPresetConnection : public TQvConnection {
public:
    std::vector<TMemColumn> Columns;
    std::vector<std::string> ReadOnlyColumns;
    std::vector<std::vector<Variant>> Rows;
    std::string FailWith;
    std::vector<std::string> Texts;

    TCommandClass GetCommandClass() override { return TQvCommand::ClassOf<TPresetCommand>(); }
    TTransactionClass GetTransactionClass() override { return TQvTransaction::ClassRef(); }
    TQvRecordSetFactory GetRecordSetClass() override;
};

class TPresetRecordSet : public TQvRecordSet {
    TESSALY_CLASS(TPresetRecordSet, TQvRecordSet)
public:
    std::vector<TMemColumn> Columns;
    // Columns named here are described as read-only.
    std::vector<std::string> ReadOnlyColumns;

    TPresetCommand* Cmd() const { return static_cast<TPresetCommand*>(GetCommand()); }
    // Every record set made since the counter was last cleared, and how many are alive.
    static int& Made() {
        static int made = 0;
        return made;
    }
    static int& Alive() {
        static int alive = 0;
        return alive;
    }
    TPresetRecordSet() {
        ++Made();
        ++Alive();
    }
    ~TPresetRecordSet() override { --Alive(); }

protected:
    void Init() override {
        TQvRecordSet::Init();
        SetProp(propFetchRows, Variant(int32_t(7)));
    }
    void CreateCommand() override {
        AdoptCommand(TQvCommand::Create<TPresetCommand>());
        GetCommand()->SetCommandType(ctCursor);
    }
    void InternalOpen(bool disableInitFields) override {
        if (auto* connection = dynamic_cast<TPresetConnection*>(GetConnection())) {
            Columns = connection->Columns;
            ReadOnlyColumns = connection->ReadOnlyColumns;
            Cmd()->Rows = connection->Rows;
            Cmd()->FailWith = connection->FailWith;
            connection->Texts.push_back(Cmd()->SQL());
        }
        TQvRecordSet::InternalOpen(disableInitFields);
    }
    void InternalCreateFieldDescs() override {
        AddColumns(*this, Columns, [this](TFieldDesc* f) {
            f->SetActualFieldNo(f->FieldNo());
            for (const std::string& name : ReadOnlyColumns)
                if (name == f->Name())
                    f->SetReadOnly(true);
        });
    }
    void FetchBlockRows(PBlockHeader block, bool, int32_t& rowsFetched) override {
        rowsFetched = 0;
        TPresetCommand* cmd = Cmd();
        while (rowsFetched < block->ItemCount && cmd->Next < cmd->Rows.size()) {
            void* rec = GetRecordPtr(BlockMan().Slot(block, rowsFetched));
            InitRecord(rec);
            CreateComplexFields(rec, true);
            const std::vector<Variant>& row = cmd->Rows[cmd->Next++];
            for (size_t i = 0; i < row.size(); ++i)
                PutFieldAsVariant(Fields()[static_cast<int>(i)], rec, row[i]);
            ++rowsFetched;
        }
        if (cmd->Next >= cmd->Rows.size() && rowsFetched < block->ItemCount)
            cmd->SetCursorState(csFetched);
    }
};

inline TQvRecordSetFactory TPresetConnection::GetRecordSetClass() {
    return []() -> std::unique_ptr<TQvRecordSet> { return TData::Create<TPresetRecordSet>(); };
}

} // namespace tessaly::testutil
