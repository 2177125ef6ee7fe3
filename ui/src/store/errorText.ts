// The text a failure shows. The bridge rejects with the back end's plain string; an
// Error shows its message, anything else its string form.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
