// Copying text for the operator. The asynchronous clipboard needs a secure context
// and a permission the embedded web view may not grant, so a selected hidden text
// area with the older copy command stands behind it.

export interface ClipboardHost {
  clipboard?: { writeText(text: string): Promise<void> };
  document: Document;
}

/** True when the text reached the clipboard by either way. */
export async function copyText(
  text: string,
  host: ClipboardHost = { clipboard: navigator.clipboard, document },
): Promise<boolean> {
  if (host.clipboard) {
    try {
      await host.clipboard.writeText(text);
      return true;
    } catch {
      // Refused: try the selection below.
    }
  }
  return copyBySelection(text, host.document);
}

function copyBySelection(text: string, doc: Document): boolean {
  const area = doc.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  doc.body.appendChild(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } catch {
    return false;
  } finally {
    area.remove();
  }
}
