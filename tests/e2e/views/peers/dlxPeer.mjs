// A DLX server for page tests: a link that redirects to its token address or
// names its API base, security questions, a token endpoint with scripted
// answers, the study list and the containers.

import { WebPeer, json } from "./webPeer.mjs";

export class DlxPeer extends WebPeer {
  // options:
  //   linkToken     token of the link ("TOK1")
  //   viaApiInfo    the link answers with apiInfo instead of redirecting
  //   questions     tfaQuestion list (omitted from the link answer when empty)
  //   tokenReplies  statuses of successive token answers (the last repeats); 200 gives the token
  //   token         the access token handed out
  //   tokenBody     the token answer's body (default: the token as a JSON string)
  //   studies       the list's dataItem
  //   containers    id -> Buffer (the container) or a status number
  async start(options) {
    await super.start();
    const o = { linkToken: "TOK1", questions: [], tokenReplies: [200], token: "JWT-1", ...options };
    this.options = o;
    this.apiBase = `${this.base}/dlx/v1`;
    this.linkUrl = `${this.base}/share/${o.linkToken}`;
    const tokenReplies = [...o.tokenReplies];
    const linkAnswer = { ...(o.questions.length ? { tfaQuestion: o.questions } : {}) };

    if (o.viaApiInfo) {
      this.route("GET", `/share/${o.linkToken}`, () =>
        json(200, { ...linkAnswer, apiInfo: [{ apiBasePath: `${this.apiBase}/` }] }),
      );
    } else {
      this.route("GET", `/share/${o.linkToken}`, () => ({
        status: 302,
        headers: { Location: `/dlx/v1/token/${o.linkToken}` },
      }));
      this.route("GET", `/dlx/v1/token/${o.linkToken}`, () => json(200, linkAnswer));
    }
    this.route("POST", `/dlx/v1/tokentfa/${o.linkToken}`, () => {
      const status = tokenReplies.length > 1 ? tokenReplies.shift() : tokenReplies[0];
      return status === 200
        ? { status, body: o.tokenBody ?? `"${o.token}"`, headers: { "Content-Type": "application/json" } }
        : json(status, { error: "refused" });
    });
    this.route("GET", "/dlx/v1/list", (request) =>
      request.headers.authorization === `Bearer ${o.token}` ? json(200, { dataItem: o.studies }) : json(401, {}),
    );
    for (const [id, container] of Object.entries(o.containers ?? {})) {
      this.route("GET", `/dlx/v1/download/${id}`, (request) => {
        if (request.headers.authorization !== `Bearer ${o.token}`) return json(401, {});
        if (typeof container === "number") return json(container, { error: "refused" });
        return { status: 200, body: container, headers: { "Content-Type": "application/zip" } };
      });
    }
    return this;
  }

  tokenRequests() {
    return this.requestsTo(`/dlx/v1/tokentfa/${this.options.linkToken}`).map((request) => ({
      headers: request.headers,
      body: request.body.toString("utf8"),
    }));
  }

  downloads() {
    return this.requests.filter((request) => request.path.startsWith("/dlx/v1/download/")).map((r) => r.path);
  }
}
