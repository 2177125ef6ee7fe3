/** Marks a code block's copy button; the view copies the block's text on click. */
export const COPY_CODE_ATTR = 'data-copy-code';
