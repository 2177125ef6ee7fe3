// Offering text as a file: the desktop shell saves the page's downloads itself and
// reports where (the `download-saved` event); a plain browser asks as usual.

/** A browser-style download of the text: a link to a blob, clicked. */
export function offerBlobDownload(name: string, type: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.style.display = 'none';
  document.body.append(link);
  link.click();
  link.remove();
  // The download has its own reference to the data by now.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
