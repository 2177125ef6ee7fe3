import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ConfirmButton } from './ConfirmButton';

afterEach(cleanup);

const ids = { ask: 'ask', question: 'question', yes: 'yes' };

function renderButton(asking: boolean, busy = false, disabled = false) {
  const calls = { onAsk: vi.fn(), onConfirm: vi.fn(), onCancel: vi.fn() };
  render(
    <ConfirmButton
      label="CLEAR ALL"
      question="Delete all 3 records?"
      yesLabel="YES, DELETE"
      asking={asking}
      busy={busy}
      disabled={disabled}
      testIds={ids}
      {...calls}
    />,
  );
  return calls;
}

describe('ConfirmButton', () => {
  it('asks before it acts, and each answer calls only its own handler', () => {
    const idle = renderButton(false);
    expect(screen.queryByTestId('question')).toBeNull();
    fireEvent.click(screen.getByTestId('ask'));
    expect(idle.onAsk).toHaveBeenCalledTimes(1);
    expect(idle.onConfirm).not.toHaveBeenCalled();
    cleanup();

    const asking = renderButton(true);
    expect(screen.queryByTestId('ask')).toBeNull();
    expect(screen.getByTestId('question').textContent).toBe('Delete all 3 records? YES, DELETECANCEL');
    fireEvent.click(screen.getByText('CANCEL'));
    expect(asking.onCancel).toHaveBeenCalledTimes(1);
    expect(asking.onConfirm).not.toHaveBeenCalled();
    fireEvent.click(screen.getByTestId('yes'));
    expect(asking.onConfirm).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['nothing to destroy: the button is off', false, false, true, ['ask']],
    ['while the work runs neither answer can be pressed again', true, true, false, ['yes', 'CANCEL']],
  ])('%s', (_name, asking, busy, disabled, off) => {
    renderButton(asking, busy, disabled);
    for (const name of off) {
      const button = (screen.queryByTestId(name) ?? screen.getByText(name)) as HTMLButtonElement;
      expect(button.disabled).toBe(true);
    }
  });
});
