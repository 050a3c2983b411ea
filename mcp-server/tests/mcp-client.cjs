// Drives tardigon-mcp with the official MCP client from npm, the way an agent would.
// argv[2] is a JSON plan: {"nodeDir", "command", "env", "calls": [{"name", "arguments"}]}.
// Prints one JSON text: what the client learnt at the handshake, the tool list and each result.
const path = require('path');
const { createRequire } = require('module');

const plan = JSON.parse(process.argv[2]);
const load = createRequire(path.join(plan.nodeDir, 'package.json'));
const { Client } = load('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport, getDefaultEnvironment } =
    load('@modelcontextprotocol/sdk/client/stdio.js');

(async () => {
    const transport = new StdioClientTransport({
        command: plan.command,
        args: [],
        env: { ...getDefaultEnvironment(), ...plan.env },
        stderr: 'inherit',
    });
    const client = new Client({ name: 'tardigon-tests', version: '1.0.0' });
    await client.connect(transport);
    const out = {
        server: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
        instructions: client.getInstructions(),
        tools: (await client.listTools()).tools,
        results: [],
    };
    for (const call of plan.calls)
        out.results.push(await client.callTool({ name: call.name, arguments: call.arguments }));
    await client.close();
    process.stdout.write(JSON.stringify(out));
})().catch((error) => {
    console.error(error);
    process.exit(1);
});
