// Runs a script of SQL batches through tedious and prints one JSON report.
// Usage: node tedious_client.js < job.json
//   job: {host, port, user, password, database, tdsVersion,
//          steps: [{sql, cancelAfterMs, cancelAfterRows} | {reset: true}]}
// Values are made JSON-safe: Buffer -> {"$hex": ...}, Date -> {"$date": ISO-8601 UTC}.
'use strict';
const { Connection, Request } = require('tedious');

const report = { login: null, steps: [] };
let job = null;
let deadline = null;

function finish(code) {
  if (deadline) clearTimeout(deadline);
  process.stdout.write(JSON.stringify(report) + '\n', () => process.exit(code));
}

function jsonValue(v) {
  if (v === null || v === undefined) return null;
  if (Buffer.isBuffer(v)) return { $hex: v.toString('hex') };
  if (v instanceof Date) return { $date: v.toISOString() };
  if (typeof v === 'bigint') return v.toString();
  return v;
}

function main() {
  deadline = setTimeout(() => {
    report.fatal = 'timed out';
    finish(2);
  }, job.overallTimeoutMs || 60000);

  const conn = new Connection({
    server: job.host,
    authentication: { type: 'default', options: { userName: job.user, password: job.password } },
    options: {
      port: job.port,
      database: job.database,
      encrypt: false,
      trustServerCertificate: true,
      tdsVersion: job.tdsVersion || '7_4',
      connectTimeout: 10000,
      requestTimeout: job.requestTimeoutMs || 60000,
      useUTC: true,
    },
  });

  let current = null;
  conn.on('infoMessage', (m) => { if (current) current.infos.push({ number: m.number, message: m.message }); });
  conn.on('errorMessage', (m) => { if (current) current.errors.push({ number: m.number, message: m.message }); });
  conn.on('error', (e) => { report.connectionError = String(e && e.message); });

  function runStep(i) {
    if (i >= job.steps.length) {
      conn.close();
      return finish(0);
    }
    const step = job.steps[i];
    current = { resultSets: [], rowCounts: [], infos: [], errors: [], error: null, returnStatus: [], doneProcs: 0 };
    report.steps.push(current);
    if (step.reset) {
      conn.reset((err) => {
        if (err) current.error = { code: err.code || null, message: String(err.message), number: null };
        setImmediate(() => runStep(i + 1));
      });
      return;
    }
    const req = new Request(step.sql, (err, rowCount) => {
      if (err) current.error = { code: err.code || null, message: String(err.message), number: err.number || null };
      current.total = rowCount;
      setImmediate(() => runStep(i + 1));
    });
    req.on('columnMetadata', (cols) => {
      const names = Array.isArray(cols) ? cols.map((c) => c.colName) : Object.keys(cols);
      current.resultSets.push({ columns: names, rows: [] });
    });
    req.on('row', (cols) => {
      const set = current.resultSets[current.resultSets.length - 1];
      const list = Array.isArray(cols) ? cols : Object.values(cols);
      set.rows.push(list.map((c) => jsonValue(c.value)));
      if (step.cancelAfterRows && set.rows.length === step.cancelAfterRows) conn.cancel();
    });
    const counted = (rowCount) => { if (rowCount !== undefined && rowCount !== null) current.rowCounts.push(rowCount); };
    req.on('done', (rowCount) => counted(rowCount));
    req.on('doneInProc', (rowCount) => counted(rowCount));
    // tedious hands a procedure's RETURNSTATUS over with the DONEPROC that follows it
    req.on('doneProc', (rowCount, more, returnStatus) => {
      current.doneProcs += 1;
      current.returnStatus.push(returnStatus === undefined ? null : returnStatus);
    });
    conn.execSqlBatch(req);
    if (step.cancelAfterMs) setTimeout(() => conn.cancel(), step.cancelAfterMs);
  }

  conn.connect((err) => {
    if (err) {
      report.login = { error: String(err.message), code: err.code || null };
      return finish(0);
    }
    report.login = 'ok';
    runStep(0);
  });
}

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  job = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  main();
});
