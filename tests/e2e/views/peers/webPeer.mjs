// A scriptable HTTP server on 127.0.0.1 for page tests. It records every request
// and answers each path with a handler; it admits the page's cross-origin
// requests the way a portal must (any origin, the Authorization header).
// Given {tls: {cert, key}} (PEM texts) it speaks HTTPS instead.

import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";

export class WebPeer {
  constructor({ tls = null } = {}) {
    this.routes = new Map();
    this.requests = [];
    this.scheme = tls ? "https" : "http";
    const handle = (req, res) => this.#handle(req, res);
    this.server = tls ? createTlsServer({ cert: tls.cert, key: tls.key }, handle) : createServer(handle);
  }

  async start() {
    await new Promise((done) => this.server.listen(0, "127.0.0.1", done));
    this.port = this.server.address().port;
    this.base = `${this.scheme}://127.0.0.1:${this.port}`;
    return this;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((done) => this.server.close(() => done()));
  }

  // handler(request) returns {status, body?, headers?} or a promise of it; instead of a
  // body, stream(res) may write the body itself (slowly, say) and end it.
  route(method, path, handler) {
    this.routes.set(`${method} ${path}`, handler);
  }

  requestsTo(path) {
    return this.requests.filter((request) => request.path === path);
  }

  async #handle(req, res) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const request = {
      method: req.method,
      path: req.url.split("?")[0],
      url: req.url,
      headers: req.headers,
      body: Buffer.concat(chunks),
    };
    const cors = {
      "Access-Control-Allow-Origin": "*",
      "Access-Control-Allow-Headers": "Authorization, Content-Type",
      "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    this.requests.push(request);
    const handler = this.routes.get(`${req.method} ${request.path}`);
    let reply = { status: 404, body: "not found" };
    if (handler) {
      try {
        reply = await handler(request);
      } catch (error) {
        reply = { status: 500, body: String(error) };
      }
    }
    const body = reply.body === undefined ? "" : reply.body;
    res.writeHead(reply.status, { ...cors, ...(reply.headers ?? {}) });
    if (reply.stream) {
      await reply.stream(res);
      return;
    }
    res.end(typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body));
  }
}

export function json(status, value) {
  return { status, body: JSON.stringify(value), headers: { "Content-Type": "application/json" } };
}

// The parts of a multipart/form-data body: [{name, filename, contentType, data}].
export function multipartParts(request) {
  const type = request.headers["content-type"] ?? "";
  const boundary = /boundary=(?:"([^"]+)"|([^;]+))/.exec(type);
  if (!boundary) return [];
  const delimiter = Buffer.from(`--${boundary[1] ?? boundary[2]}`);
  const parts = [];
  let start = request.body.indexOf(delimiter);
  while (start !== -1) {
    const next = request.body.indexOf(delimiter, start + delimiter.length);
    if (next === -1) break;
    // Between the delimiter's line break and the CRLF before the next delimiter.
    const part = request.body.subarray(start + delimiter.length + 2, next - 2);
    const headEnd = part.indexOf("\r\n\r\n");
    const head = part.subarray(0, headEnd).toString("utf8");
    const disposition = /content-disposition:([^\r\n]*)/i.exec(head)?.[1] ?? "";
    parts.push({
      name: /\bname="([^"]*)"/.exec(disposition)?.[1],
      filename: /filename="([^"]*)"/.exec(disposition)?.[1],
      contentType: /content-type:\s*([^\r\n]*)/i.exec(head)?.[1],
      data: Buffer.from(part.subarray(headEnd + 4)),
    });
    start = next;
  }
  return parts;
}
