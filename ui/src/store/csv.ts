// CSV fields for the page's exports (RFC 4180), safe to open in a spreadsheet.

// A spreadsheet runs a cell that starts with one of these as a formula.
const FORMULA_START = /^[=+\-@\t\r]/;

/**
 * One text field: a value a spreadsheet would run as a formula gets a leading
 * apostrophe, and a value holding a comma, quote or line break is quoted with its
 * quotes doubled.
 */
export function csvField(value: string): string {
  const safe = FORMULA_START.test(value) ? `'${value}` : value;
  return /[",\r\n]/.test(safe) ? `"${safe.replaceAll('"', '""')}"` : safe;
}
