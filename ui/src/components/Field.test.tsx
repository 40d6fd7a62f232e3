import { render, screen } from "@testing-library/preact";
import { Field } from "./Field";

describe("labelled field", () => {
  it("names its control, also one nested deeper or carrying its own id", () => {
    render(
      <div>
        <Field label="DLX-URL">
          <input type="url" />
          <p>Hinweis</p>
        </Field>
        <Field label="Downloadverzeichnis">
          <div>
            <input type="text" id="download" />
            <button type="button">Wählen</button>
          </div>
        </Field>
        <Field label="Modus">
          <select>
            <option>a</option>
          </select>
        </Field>
      </div>,
    );
    expect(screen.getByLabelText("DLX-URL")).toBe(document.querySelector("input[type=url]"));
    expect(screen.getByLabelText("Downloadverzeichnis").id).toBe("download");
    expect(screen.getByLabelText("Modus").tagName).toBe("SELECT");
  });
});
