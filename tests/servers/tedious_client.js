// Runs a script of requests through tedious and prints one JSON report.
// Usage: node tedious_client.js < job.json
//   job: {host, port, user, password, database, tdsVersion, steps: [step, ...]}
//     TLS: encrypt (true: the whole session), caFile (the CA that must sign the server's
//     certificate; without it any certificate is trusted), serverName (the name it must carry)
//   step: {sql, cancelAfterMs, cancelAfterRows}          an SQL batch
//       | {reset: true}                                   a connection reset
//       | {rpc: 'execSql', sql, params}                   sp_executesql with parameters
//       | {rpc: 'proc', proc, params}                     a stored procedure by name
//       | {rpc: 'prepare', id, sql, params}               sp_prepare (parameters: name and type)
//       | {rpc: 'execute', id, values: {name: value}}     sp_execute of a prepared request
//       | {rpc: 'unprepare', id}                          sp_unprepare
//       | {tran: 'begin' | 'commit' | 'rollback' | 'save', name, isolation}
//       | {bulk: {table, options, columns: [{name, type, options}], rows: [[...]]}}
//   param: {name, type (a TYPES key), value, output, options: {length, precision, scale}}
// JSON carries what it cannot hold as tagged objects, both ways: Buffer <-> {"$hex": ...},
// Date <-> {"$date": ISO-8601 UTC}; in: {"$repeat": [text, n]}, {"$tvp": {name, schema,
// columns: [{name, type, length, precision, scale}], rows}}.
'use strict';
const fs = require('fs');
const { Connection, Request, TYPES } = require('tedious');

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

function fromJson(v) {
  if (v === null || typeof v !== 'object') return v;
  if (Array.isArray(v)) return v.map(fromJson);
  if ('$hex' in v) return Buffer.from(v.$hex, 'hex');
  if ('$date' in v) return new Date(v.$date);
  if ('$repeat' in v) return v.$repeat[0].repeat(v.$repeat[1]);
  if ('$tvp' in v) {
    const t = v.$tvp;
    return {
      name: t.name,
      schema: t.schema,
      columns: t.columns.map((c) => ({ ...c, type: TYPES[c.type] })),
      rows: t.rows.map((r) => r.map(fromJson)),
    };
  }
  return v;
}

function addParams(req, params, withValues) {
  for (const p of params || []) {
    const add = p.output ? req.addOutputParameter : req.addParameter;
    add.call(req, p.name, TYPES[p.type], withValues ? fromJson(p.value) : undefined, p.options || {});
  }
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
      encrypt: job.encrypt || false,
      trustServerCertificate: job.caFile ? false : true,
      cryptoCredentialsDetails: job.caFile ? { ca: fs.readFileSync(job.caFile) } : {},
      serverName: job.serverName,
      tdsVersion: job.tdsVersion || '7_4',
      connectTimeout: 10000,
      requestTimeout: job.requestTimeoutMs || 60000,
      useUTC: true,
    },
  });

  let current = null;
  const prepared = {};
  conn.on('infoMessage', (m) => { if (current) current.infos.push({ number: m.number, message: m.message }); });
  conn.on('errorMessage', (m) => { if (current) current.errors.push({ number: m.number, message: m.message }); });
  conn.on('error', (e) => { report.connectionError = String(e && e.message); });

  function runStep(i) {
    if (i >= job.steps.length) {
      conn.close();
      return finish(0);
    }
    const step = job.steps[i];
    current = {
      resultSets: [], rowCounts: [], infos: [], errors: [], error: null, returnStatus: [], doneProcs: 0,
      returnValues: {},
    };
    report.steps.push(current);
    const next = () => setImmediate(() => runStep(i + 1));
    const fail = (err) => {
      if (err) current.error = { code: err.code || null, message: String(err.message), number: err.number || null };
    };
    if (step.reset) {
      conn.reset((err) => { fail(err); next(); });
      return;
    }
    if (step.tran) {
      const cb = (err) => { fail(err); next(); };
      if (step.tran === 'begin') conn.beginTransaction(cb, step.name || '', step.isolation === undefined ? 2 : step.isolation);
      else if (step.tran === 'commit') conn.commitTransaction(cb, step.name || '');
      else if (step.tran === 'rollback') conn.rollbackTransaction(cb, step.name || '');
      else conn.saveTransaction(cb, step.name);
      return;
    }
    if (step.bulk) {
      const b = step.bulk;
      const bulk = conn.newBulkLoad(b.table, b.options || {}, (err, rowCount) => {
        fail(err);
        current.total = rowCount;
        next();
      });
      for (const c of b.columns) bulk.addColumn(c.name, TYPES[c.type], c.options || { nullable: true });
      conn.execBulkLoad(bulk, b.rows.map((r) => r.map(fromJson)));
      return;
    }
    const req = new Request(step.rpc === 'proc' ? step.proc : (step.sql || ''), (err, rowCount) => {
      fail(err);
      current.total = rowCount;
      next();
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
    req.on('returnValue', (name, value) => { current.returnValues[name] = jsonValue(value); });
    if (!step.rpc) {
      conn.execSqlBatch(req);
    } else if (step.rpc === 'execSql') {
      addParams(req, step.params, true);
      conn.execSql(req);
    } else if (step.rpc === 'proc') {
      addParams(req, step.params, true);
      conn.callProcedure(req);
    } else if (step.rpc === 'prepare') {
      addParams(req, step.params, false);
      prepared[step.id] = req;
      // a prepare completes with an event, not with the request's callback
      req.on('prepared', () => { current.handle = req.handle; next(); });
      req.on('error', (err) => { fail(err); next(); });
      conn.prepare(req);
    } else if (step.rpc === 'execute') {
      const p = prepared[step.id];
      // a prepared request is reused: its events go to this step's report
      for (const ev of ['columnMetadata', 'row', 'done', 'doneInProc', 'doneProc', 'returnValue']) {
        p.removeAllListeners(ev);
        for (const l of req.listeners(ev)) p.on(ev, l);
      }
      p.userCallback = req.userCallback;
      const values = {};
      for (const k of Object.keys(step.values || {})) values[k] = fromJson(step.values[k]);
      conn.execute(p, values);
    } else if (step.rpc === 'unprepare') {
      const p = prepared[step.id];
      p.userCallback = req.userCallback;
      conn.unprepare(p);
    }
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
