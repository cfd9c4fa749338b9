// Runs SQL batches through tedious and reports the DONE-class tokens of each as tedious's
// own token parser read them (name, CurCmd, row count), with the row count tedious gives
// the request's callback. Input on stdin: {host, port, user, password, database, batches}.
// Output on stdout: {login, batches: [{tokens, rowCount, error}]}.
'use strict';

const fs = require('fs');
const { Connection, Request } = require('tedious');
const Debug = require('tedious/lib/debug');

const job = JSON.parse(fs.readFileSync(0, 'utf8'));
const report = { login: null, batches: [] };
let current = null;

// Every token the parser makes passes through here, whatever the debug options say.
const seeToken = Debug.prototype.token;
Debug.prototype.token = function (token) {
  if (current && ['DONE', 'DONEINPROC', 'DONEPROC'].includes(token.name)) {
    current.tokens.push({ name: token.name, curCmd: token.curCmd, rowCount: token.rowCount ?? null });
  }
  return seeToken.call(this, token);
};

function finish(code) {
  process.stdout.write(JSON.stringify(report));
  process.exit(code);
}

const deadline = setTimeout(() => { report.fatal = 'timed out'; finish(2); }, 30000);

const conn = new Connection({
  server: job.host,
  authentication: { type: 'default', options: { userName: job.user, password: job.password } },
  options: { port: job.port, database: job.database, encrypt: false, trustServerCertificate: true,
             connectTimeout: 10000, requestTimeout: 20000 },
});

function run(i) {
  if (i >= job.batches.length) {
    clearTimeout(deadline);
    conn.close();
    return finish(0);
  }
  current = { tokens: [], rowCount: null, error: null };
  report.batches.push(current);
  const req = new Request(job.batches[i], (err, rowCount) => {
    if (err) current.error = String(err.message);
    current.rowCount = rowCount ?? null;
    setImmediate(() => run(i + 1));
  });
  conn.execSqlBatch(req);
}

conn.on('connect', (err) => {
  report.login = err ? String(err.message) : 'ok';
  if (err) return finish(1);
  run(0);
});
conn.connect();
