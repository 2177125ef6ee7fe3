// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { Markdown, markdownReady } from './Markdown';

beforeAll(() => markdownReady);
afterEach(cleanup);

describe('a rendered reply', () => {
  it("copies a code block's own text from its button", () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<Markdown text={'Run:\n\n```sh\nls -la\n```\n\n```js\nalert(1)\n```'} testId="md" />);
    const buttons = screen.getByTestId('md').querySelectorAll('button');
    fireEvent.click(buttons[1]);
    fireEvent.click(screen.getByText('Run:'));
    expect(writeText.mock.calls).toEqual([['alert(1)\n']]);
  });

  it('shows an injected image and script as text only', () => {
    render(<Markdown text={'<img src=x onerror="alert(1)"> <script>alert(2)</script>'} testId="md" />);
    const box = screen.getByTestId('md');
    expect(box.querySelectorAll('img, script')).toHaveLength(0);
    expect(box.textContent?.trim()).toBe('<img src=x onerror="alert(1)"> <script>alert(2)</script>');
  });
});
