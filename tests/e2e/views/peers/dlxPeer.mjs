// A DLX server for page tests: a link that redirects to its token address, is
// that address itself, or names its API base, security questions, a token
// endpoint with scripted answers, the study list and the containers.

import { WebPeer, json } from "./webPeer.mjs";

export class DlxPeer extends WebPeer {
  // options:
  //   linkToken     token of the link ("TOK1")
  //   apiPrefix     path of the API base, where tokentfa, list and download live ("/dlx/v1")
  //   tokenPath     path of the token address ("{apiPrefix}/token/{linkToken}")
  //   linkPath      path of the link ("/share/{linkToken}"); the token path itself answers
  //                 the link request directly
  //   viaApiInfo    the link answers with apiInfo instead of redirecting
  //   apiBasePath   apiBasePath named in that answer, or a function of the peer giving it
  //                 (default: the API base and "/")
  //   questions     tfaQuestion list (omitted from the link answer when empty)
  //   tokenReplies  statuses of successive token answers (the last repeats); 200 gives the token
  //   token         the access token handed out
  //   tokenBody     the token answer's body (default: the token as a JSON string)
  //   listReply     the list answer ({status, body, headers}); default the studies
  //   studies       the list's dataItem
  //   containers    id -> Buffer (the container) or a status number
  async start(options) {
    await super.start();
    const o = {
      linkToken: "TOK1",
      apiPrefix: "/dlx/v1",
      questions: [],
      tokenReplies: [200],
      token: "JWT-1",
      ...options,
    };
    o.tokenPath ??= `${o.apiPrefix}/token/${o.linkToken}`;
    o.linkPath ??= `/share/${o.linkToken}`;
    this.options = o;
    this.apiBase = `${this.base}${o.apiPrefix}`;
    this.linkUrl = `${this.base}${o.linkPath}`;
    const tokenReplies = [...o.tokenReplies];
    const linkAnswer = { ...(o.questions.length ? { tfaQuestion: o.questions } : {}) };

    if (o.viaApiInfo) {
      const named = typeof o.apiBasePath === "function" ? o.apiBasePath(this) : o.apiBasePath;
      const apiBasePath = named ?? `${this.apiBase}/`;
      this.route("GET", o.linkPath, () => json(200, { ...linkAnswer, apiInfo: [{ apiBasePath }] }));
    } else {
      if (o.linkPath !== o.tokenPath) {
        this.route("GET", o.linkPath, () => ({ status: 302, headers: { Location: o.tokenPath } }));
      }
      this.route("GET", o.tokenPath, () => json(200, linkAnswer));
    }
    this.route("POST", `${o.apiPrefix}/tokentfa/${o.linkToken}`, () => {
      const status = tokenReplies.length > 1 ? tokenReplies.shift() : tokenReplies[0];
      return status === 200
        ? { status, body: o.tokenBody ?? `"${o.token}"`, headers: { "Content-Type": "application/json" } }
        : json(status, { error: "refused" });
    });
    this.route("GET", `${o.apiPrefix}/list`, (request) => {
      if (request.headers.authorization !== `Bearer ${o.token}`) return json(401, {});
      return o.listReply ?? json(200, { dataItem: o.studies });
    });
    for (const [id, container] of Object.entries(o.containers ?? {})) {
      this.route("GET", `${o.apiPrefix}/download/${id}`, (request) => {
        if (request.headers.authorization !== `Bearer ${o.token}`) return json(401, {});
        if (typeof container === "number") return json(container, { error: "refused" });
        return { status: 200, body: container, headers: { "Content-Type": "application/zip" } };
      });
    }
    return this;
  }

  tokenRequests() {
    return this.requestsTo(`${this.options.apiPrefix}/tokentfa/${this.options.linkToken}`).map((request) => ({
      headers: request.headers,
      body: request.body.toString("utf8"),
    }));
  }

  downloads() {
    const prefix = `${this.options.apiPrefix}/download/`;
    return this.requests.filter((request) => request.path.startsWith(prefix)).map((r) => r.path);
  }

  // Every request in arrival order as "METHOD url", the header names it carried
  // (sorted) and its body as text: what the server saw of the exchange.
  journal() {
    return this.requests.map((request) => ({
      request: `${request.method} ${request.url}`,
      headers: Object.keys(request.headers).sort(),
      body: request.body.toString("utf8"),
    }));
  }
}
