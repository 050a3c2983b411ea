// Checks a HAR file with two consumers nobody on the project wrote: har-validator checks it
// against the HAR 1.2 schema, then httpsnippet turns each entry into a curl command, which runs
// through a recording proxy on loopback. Prints what the proxy received, one request per entry:
//   node har-replay.js FILE.har  ->  {"requests":[{"method","url","headers":[[n,v]...],"body"}]}
// Exits non-zero with the validator's errors when the file is not valid HAR.
'use strict';
const fs = require('fs');
const http = require('http');
const { execFile } = require('child_process');
const validator = require('har-validator');
const { HTTPSnippet } = require('httpsnippet');

function run(command, proxy) {
    return new Promise((resolve, reject) => {
        execFile('timeout', ['10', 'sh', '-c', command],
            { env: { PATH: process.env.PATH, http_proxy: proxy } },
            (error, stdout, stderr) => error ? reject(new Error(stderr || error.message)) : resolve());
    });
}

async function main() {
    const har = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
    try {
        await validator.har(har);
    } catch (error) {
        console.error(JSON.stringify(error.errors || error.message));
        process.exit(2);
    }
    const received = [];
    const server = http.createServer((request, response) => {
        const chunks = [];
        request.on('data', (chunk) => chunks.push(chunk));
        request.on('end', () => {
            const headers = [];
            for (let i = 0; i < request.rawHeaders.length; i += 2)
                headers.push([request.rawHeaders[i], request.rawHeaders[i + 1]]);
            received.push({ method: request.method, url: request.url, headers,
                            body: Buffer.concat(chunks).toString('base64') });
            response.end('recorded');
        });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const proxy = `http://127.0.0.1:${server.address().port}`;
    const timer = setTimeout(() => { console.error('timed out'); process.exit(3); }, 60000);
    try {
        for (const entry of har.log.entries) {
            // curl reaches the recording server as its proxy, so it sends the whole URL.
            await run(new HTTPSnippet(entry.request).convert('shell', 'curl'), proxy);
        }
    } finally {
        clearTimeout(timer);
        server.close();
    }
    console.log(JSON.stringify({ requests: received }));
}

main().catch((error) => { console.error(error.stack || String(error)); process.exit(1); });
