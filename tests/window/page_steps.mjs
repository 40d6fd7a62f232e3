// Steps through the page that several window tests take the same way.

// Opens the DLX link and starts the import of its `studies` studies; resolves once the
// import button was clicked.
export async function startDlxImport(session, linkUrl, studies) {
  await session.type(
    await session.waitFor(
      () => session.findXPath("//label[contains(., 'DLX-URL')]/following::input[1]"),
      "the link field",
    ),
    linkUrl,
  );
  await session.click(await session.findXPath("//button[contains(., 'Verbinden')]"));
  await session.click(
    await session.waitFor(
      () => session.findXPath(`//button[contains(., '${studies} Studie(n) importieren')]`),
      "the study list with its import button",
      30000,
    ),
  );
}
