"""Statement handlers by family, and the one table that maps each statement node to its
handler. A handler is a generator `handler(session, statement, batch_context)` that yields
the statement's events; an error it raises is reported by Session.run_statement."""
from __future__ import annotations

from .. import ast as A
from . import bulk, control, ddl, dml, messages, procedures, select, settings, transactions

HANDLERS = {
    A.Select: select.run_select,
    A.Insert: dml.run_insert,
    A.Update: dml.run_update,
    A.Delete: dml.run_delete,
    A.Truncate: dml.run_truncate,
    A.CreateTable: ddl.run_create_table,
    A.AlterTable: ddl.run_alter_table,
    A.CreateIndex: ddl.run_create_index,
    A.DropTable: ddl.run_drop_table,
    A.CreateView: ddl.run_create_view,
    A.DropView: ddl.run_drop_view,
    A.SetOption: settings.run_set_option,
    A.SetIdentityInsert: settings.run_set_identity_insert,
    A.SetVar: settings.run_set_var,
    A.Declare: settings.run_declare,
    A.Print: messages.run_print,
    A.Raiserror: messages.run_raiserror,
    A.Throw: messages.run_throw,
    A.Use: control.run_use,
    A.Waitfor: control.run_waitfor,
    A.If: control.run_if,
    A.While: control.run_while,
    A.WithStmt: control.run_with,
    A.Block: control.run_block_stmt,
    A.TryCatch: control.run_try_catch,
    A.Label: control.run_label,
    A.Goto: control.run_goto,
    A.Break: control.run_break,
    A.Continue: control.run_continue,
    A.Return: control.run_return,
    A.Noop: control.run_noop,
    A.BeginTran: transactions.run_begin_tran,
    A.CommitTran: transactions.run_commit_tran,
    A.RollbackTran: transactions.run_rollback_tran,
    A.SaveTran: transactions.run_save_tran,
    A.CreateProc: procedures.run_create_proc,
    A.DropProc: procedures.run_drop_proc,
    A.Exec: procedures.run_exec,
    A.CreateType: bulk.run_create_type,
    A.DropType: bulk.run_drop_type,
    A.InsertBulk: bulk.run_insert_bulk,
}

# statements SET FMTONLY ON answers with a bare DONE instead of running them
FMTONLY_SKIPPED = (A.Insert, A.Update, A.Delete, A.Truncate, A.CreateTable, A.DropTable, A.Waitfor, A.Print,
                   A.Raiserror, A.CreateIndex, A.CreateProc, A.DropProc, A.CreateType, A.DropType, A.CreateView,
                   A.DropView)
# and those a prepare (sp_prepare) leaves alone besides: it compiles and describes, and changes
# no setting, transaction or object until the statement is executed
DESCRIBE_SKIPPED = FMTONLY_SKIPPED + (A.AlterTable, A.SetOption, A.SetIdentityInsert, A.Use, A.BeginTran,
                                      A.CommitTran, A.RollbackTran, A.SaveTran, A.Throw, A.InsertBulk)
