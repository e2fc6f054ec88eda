// Small pieces every settings group uses: the success box with its close button and the alert note.

import type { ReactNode } from 'react';
import { Icon } from '../components/Icon';

export function SuccessMessage({ children, onClose, icon = true }: { children: ReactNode; onClose: () => void; icon?: boolean }) {
  return (
    <div className="feedback feedback-ok" role="status">
      {icon && <Icon name="check" />}
      <p className="feedback-body">{children}</p>
      <button type="button" className="icon-btn icon-btn-sm" aria-label="Fermer ce message" onClick={onClose}>
        <Icon name="close" />
      </button>
    </div>
  );
}

export function AlertNote({ children, id }: { children: ReactNode; id?: string }) {
  return (
    <p className="field-error" role="alert" id={id}>
      <Icon name="alert" />
      <span>{children}</span>
    </p>
  );
}

export { usePendingFocus } from '../components/pendingFocus';
