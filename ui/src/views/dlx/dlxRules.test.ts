import {
  answerInput,
  answerToSend,
  containerFileName,
  displayDate,
  extractionFolder,
  isImportable,
  matchTokenUrl,
  questionLabel,
  resolveLink,
  safeName,
  studyDetails,
  studyLabel,
  tfaBody,
  tokenFromAnswer,
  tokenFromVerifiedAnswer,
  workRoot,
} from "./dlxRules";

describe("link matching", () => {
  it.each([
    ["https://dlx.example/dlx/v1/token/ABCDE", "https://dlx.example/dlx/v1", "ABCDE"],
    ["https://dlx.example/dlx/v1/token/ABCDE/", "https://dlx.example/dlx/v1", "ABCDE"],
    ["HTTP://Dlx.Example:8443/api/DLX/V2/TOKEN/AbC", "HTTP://Dlx.Example:8443/api/DLX/V2", "AbC"],
    // The longest base wins when the address holds the pattern twice.
    ["https://a/dlx/v1/token/x/dlx/v2/token/y", "https://a/dlx/v1/token/x/dlx/v2", "y"],
    ["https://a/dlx/v1/token/x/y", "https://a/dlx/v1", "x/y"],
  ])("splits %s into base and token", (url, base, token) => {
    expect(matchTokenUrl(url)).toEqual({ base, token });
  });

  it.each([
    "https://dlx.example/dlx/v1/token/",
    "https://dlx.example/dlx/v1/token//",
    "https://dlx.example/dlx/vx/token/A",
    "https://dlx.example/dlx/v12/token/A",
    "ftp://dlx.example/dlx/v1/token/A",
    "https://dlx.example/share/ABCDE",
  ])("finds no token address in %s", (url) => {
    expect(matchTokenUrl(url)).toBeNull();
  });

  it("takes the token address the link redirected to, with the link answer's questions", () => {
    const question = { questionId: "q1" };
    expect(resolveLink("https://short/x", "https://dlx.example/dlx/v1/token/T1", { tfaQuestion: [question] })).toEqual({
      base: "https://dlx.example/dlx/v1",
      token: "T1",
      questions: [question],
    });
  });

  it("matches the typed link itself when no final address came back", () => {
    expect(resolveLink("https://dlx.example/dlx/v1/token/T1", "", undefined)).toEqual({
      base: "https://dlx.example/dlx/v1",
      token: "T1",
      questions: [],
    });
  });

  it("falls back to the API base of the answer, upgraded to https for an https link", () => {
    const answer = { apiInfo: [{ apiBasePath: "http://dlx.example/dlx/v1/" }, { apiBasePath: "http://other" }] };
    expect(resolveLink("https://share.example/s/TOKEN9/", "https://share.example/s/TOKEN9/", answer)).toEqual({
      base: "https://dlx.example/dlx/v1",
      token: "TOKEN9",
      questions: [],
    });
    expect(resolveLink("http://share.example/s/T", "http://share.example/s/T", answer)?.base).toBe(
      "http://dlx.example/dlx/v1",
    );
  });

  it.each([
    ["no answer", undefined],
    ["an empty apiInfo", { apiInfo: [] }],
    ["apiInfo without a base", { apiInfo: [{}] }],
    ["a JSON text", "hello"],
  ])("finds no endpoint with %s", (_what, answer) => {
    expect(resolveLink("https://share.example/s/T", "https://share.example/s/T", answer)).toBeNull();
  });
});

describe("tokens", () => {
  it.each([
    ['"abc.def"', "abc.def"],
    ["abc", "abc"],
    ['"abc', "abc"],
    ['"abc"\n', '"abc"\n'.slice(1)],
  ])("takes the token of an answer without questions from %j as it is", (body, token) => {
    expect(tokenFromAnswer(body)).toBe(token);
  });

  it.each([
    ['"abc.def"\n', "abc.def"],
    ["  abc\r\n", "abc"],
    ['"abc"', "abc"],
  ])("trims the token of a verified answer %j", (body, token) => {
    expect(tokenFromVerifiedAnswer(body)).toBe(token);
  });
});

describe("security questions", () => {
  const texts = [
    { language: "en", text: "Date of birth" },
    { language: "de", text: "Geburtsdatum" },
  ];

  it.each([
    ["de", { questionId: "q", question: texts }, "Geburtsdatum"],
    ["fr", { questionId: "q", question: texts }, "Date of birth"],
    ["de", { questionId: "q", question: [] }, "q"],
    ["de", { questionId: "q7" }, "q7"],
  ])("labels a question for page language %s", (language, question, label) => {
    expect(questionLabel(question, language)).toBe(label);
  });

  it.each([
    [{ answerFormat: "DATE", questionType: "PASSWORD" }, "date"],
    [{ answerFormat: "TEXT", questionType: "PASSWORD" }, "password"],
    [{ answerFormat: "TEXT" }, "text"],
    [{}, "text"],
  ])("asks %o with a %s input", (question, input) => {
    expect(answerInput(question)).toBe(input);
  });

  it.each([
    [{ answerFormat: "DATE" }, "1980-04-01", "19800401"],
    [{ answerFormat: "DATE" }, " 1980-04-01 ", "19800401"],
    [{ answerFormat: "DATE" }, " 01.04.1980 ", "01.04.1980"],
    [{ answerFormat: "TEXT" }, " 12345 ", " 12345 "],
    [{ questionType: "PASSWORD" }, " geheim", " geheim"],
  ])("sends the answer to %o typed as %j as %j", (question, typed, sent) => {
    expect(answerToSend(question, typed)).toBe(sent);
  });

  it("sends one answer per question in question order, questionId before answer", () => {
    const questions = [{ questionId: "b", answerFormat: "DATE" }, { questionId: 7 }];
    expect(tfaBody(questions, ["2001-02-03", " x "])).toBe(
      '{"tfaAnswer":[{"questionId":"b","answer":"20010203"},{"questionId":7,"answer":" x "}]}',
    );
    expect(tfaBody([], [])).toBe('{"tfaAnswer":[]}');
  });
});

describe("studies", () => {
  it.each([
    [undefined, true],
    ["", true],
    ["application/zip", true],
    ["APPLICATION/DICOM", true],
    ["application/octet-stream", true],
    ["application/x-zip-compressed", true],
    ["application/pdf", false],
    ["image/jpeg", false],
  ])("treats media type %j as importable: %s", (mimeType, importable) => {
    expect(isImportable({ mimeType })).toBe(importable);
  });

  it.each([
    ["20240305", "05.03.2024"],
    ["2024-03-05", "2024-03-05"],
    ["2024030", "2024030"],
    [undefined, ""],
  ])("shows the date %j as %j", (date, shown) => {
    expect(displayDate(date)).toBe(shown);
  });

  it.each([
    [
      { patientsName: "Muster^Max", date: "20240305", modalities: "CT", description: "Thorax", id: "7" },
      "Muster, Max · 05.03.2024 · CT · Thorax",
    ],
    [{ patientsName: "", date: "", modalities: "MR", studyInstanceUID: "1.2.3", id: "7" }, "MR · 1.2.3"],
    [{ id: "7" }, "7"],
    [{ patientsName: "A^B^^", modalities: ["CT", "PT"], id: "9" }, "A, B, ,  · CT, PT · 9"],
  ])("labels the study %o as %j", (study, label) => {
    expect(studyLabel(study)).toBe(label);
  });

  it("lists date, modalities, description and series in the study's detail line", () => {
    const study = { date: "20240305", modalities: "CT", description: "", studyInstanceUID: "1.2", fileCount: 3 };
    expect(studyDetails(study)).toBe("05.03.2024 · CT · 1.2 · 3 Serie(n)");
    expect(studyDetails({ ...study, fileCount: 0 })).toBe("05.03.2024 · CT · 1.2");
    expect(studyDetails({ modalities: "CT" })).toBe(" · CT · ");
  });
});

describe("names made from server data", () => {
  it("keeps UIDs and plain ids as they are", () => {
    expect(containerFileName({ studyInstanceUID: "1.2.840.113619.2.5", id: "x" })).toBe("dlx-1.2.840.113619.2.5.zip");
    expect(containerFileName({ id: "study-42" })).toBe("dlx-study-42.zip");
    expect(extractionFolder("/tmp/dlx-tmp", { id: "study_42" })).toBe("/tmp/dlx-tmp/study_42");
  });

  it.each(["Müller Studie 1", "x=y:z+w", "a\\b", "é".repeat(100)])("uses %j as it comes", (value) => {
    expect(containerFileName({ id: value })).toBe(`dlx-${value}.zip`);
    expect(extractionFolder("/work/dlx-tmp", { id: value })).toBe(`/work/dlx-tmp/${value}`);
  });

  it.each(["../../etc", "..", ".", "a/b", "/abs", "a..b", "x\0y", "tab\there", "", "a".repeat(300), "é".repeat(101)])(
    "turns %j into one harmless file name",
    (value) => {
      const name = safeName(value);
      expect(name).not.toBe(value);
      expect(name).toMatch(/^[A-Za-z0-9._-]+$/);
      expect(name).not.toMatch(/^\./);
      expect(name).not.toContain("..");
      expect(name.length).toBeLessThanOrEqual(130);
      const folder = extractionFolder("/work/dlx-tmp", { id: value });
      expect(folder.startsWith("/work/dlx-tmp/")).toBe(true);
      expect(folder.slice("/work/dlx-tmp/".length)).not.toContain("/");
    },
  );

  it("keeps two unsafe ids that differ apart", () => {
    expect(safeName("a/b")).not.toBe(safeName("a_b"));
    expect(safeName("a/b")).not.toBe(safeName("a:b"));
  });

  it.each([
    [{ tmpDir: "/t", downloadDir: "/d" }, "/t"],
    [{ tmpDir: "", downloadDir: "/d" }, "/d"],
    [{}, "."],
  ])("keeps its work folder for %o below %s", (config, folder) => {
    expect(workRoot(config)).toBe(folder);
  });
});
