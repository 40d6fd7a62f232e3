// Patient names as people read them: typed names as DICOM names, and the comparison
// that tells whether a file names the patient of a list.

// "Muster, Max" as the DICOM name "Muster^Max"; a name with "^" stays as it is.
export function dicomName(typed: string): string {
  const trimmed = typed.trim();
  if (trimmed.includes("^")) return trimmed;
  return trimmed
    .split(",")
    .map((part) => part.trim())
    .join("^");
}

function nameGroups(name: string): string[] {
  return dicomName(name)
    .split("=")
    .map((group) => {
      const parts = group.split("^").map((part) => part.trim().toLocaleUpperCase("de-DE"));
      while (parts.length > 0 && parts[parts.length - 1] === "") parts.pop();
      return parts.join("^");
    });
}

// The alphabetic group of a name as the comparison reads it: one key per person of a list.
export function patientNameKey(name: string): string {
  return nameGroups(name)[0];
}

// A DICOM person name compared as people read it: components trimmed, letter case
// and trailing empty components ignored; "Muster, Max" reads as "Muster^Max". When
// either side holds only the alphabetic group, only that group counts.
export function samePatientName(a: string, b: string): boolean {
  const left = nameGroups(a);
  const right = nameGroups(b);
  if (left.length === 1 || right.length === 1) return left[0] === right[0];
  return left.join("=") === right.join("=");
}
