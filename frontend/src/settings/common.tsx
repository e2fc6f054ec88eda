// Small pieces every settings group uses: the success box with its close button, the alert note
// and the confirmation box.

import type { ReactNode } from 'react';
import { Icon, type IconName } from '../components/Icon';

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

// A question asked before an action: its explanation, the confirm button the group gives (with
// its own ref and busy state) and Annuler.
export function ConfirmBox({
  tone,
  icon,
  title,
  children,
  confirm,
  onCancel,
}: {
  tone?: 'danger' | 'neutral';
  icon: IconName;
  title: ReactNode;
  children: ReactNode;
  confirm: ReactNode;
  onCancel: () => void;
}) {
  return (
    <div className={tone ? `confirm confirm-${tone}` : 'confirm'} role="alert">
      <Icon name={icon} />
      <div className="confirm-body">
        <p>
          <strong>{title}</strong>
        </p>
        {children}
        <div className="actions">
          {confirm}
          <button type="button" className="btn btn-ghost btn-sm" onClick={onCancel}>
            Annuler
          </button>
        </div>
      </div>
    </div>
  );
}

export { usePendingFocus } from '../components/pendingFocus';
