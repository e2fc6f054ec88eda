// The settings page: every group in its order, and where the focus lands on arrival.

import { useEffect, useRef, type ReactNode, type Ref } from 'react';
import { Link, useLocation } from 'react-router';
import { Icon } from '../components/Icon';
import { AccountGroup } from './AccountGroup';
import { AppUpdateGroup, APP_UPDATE_SECTION } from './AppUpdateGroup';
import { ArtworkGroup } from './ArtworkGroup';
import { BackupGroup } from './BackupGroup';
import { DemoGroup } from './DemoGroup';
import { SteamFoldersGroup, SteamLibraryGroup } from './SteamGroups';
import { TrackingGroup } from './TrackingGroup';

export interface SettingsPageProps {
  restoredSteamId: string | null;
  onRestored: (steamId: string, revision: string) => void;
  onDismissRestored: () => void;
}

// The update toast's "Voir" leads here with the section in the address or in the navigation state.
function wantsSection(location: ReturnType<typeof useLocation>, section: string): boolean {
  const state = location.state as { section?: unknown } | null;
  return location.hash === `#${section}` || state?.section === section;
}

export function SettingsPage({ restoredSteamId, onRestored, onDismissRestored }: SettingsPageProps) {
  const location = useLocation();
  const titleRef = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    const heading = document.getElementById(APP_UPDATE_SECTION);
    if (heading && wantsSection(location, APP_UPDATE_SECTION)) {
      heading.scrollIntoView({ block: 'start' });
      heading.focus({ preventScroll: true });
      return;
    }
    window.scrollTo(0, 0);
    titleRef.current?.focus();
    // Only a new arrival moves the focus, not every change of the address.
  }, [location.key]);

  return (
    <section className="page settings" aria-labelledby="settings-title">
      <Link to="/" className="back">
        <Icon name="back" />
        <span>Bibliothèque</span>
      </Link>
      <h1 id="settings-title" ref={titleRef} className="settings-title" tabIndex={-1}>
        Réglages
      </h1>
      <AccountGroup />
      <ArtworkGroup />
      <SteamFoldersGroup />
      <TrackingGroup />
      <BackupGroup restoredSteamId={restoredSteamId} onRestored={onRestored} onDismissRestored={onDismissRestored} />
      <SteamLibraryGroup />
      <AppUpdateGroup />
      <DemoGroup />
    </section>
  );
}

export function SettingsGroup({
  id,
  title,
  headingRef,
  focusable = false,
  children,
}: {
  id: string;
  title: string;
  headingRef?: Ref<HTMLHeadingElement>;
  focusable?: boolean;
  children: ReactNode;
}) {
  return (
    <section className="set-group" aria-labelledby={id}>
      <h2 id={id} ref={headingRef} className="h2" tabIndex={focusable ? -1 : undefined}>
        {title}
      </h2>
      {children}
    </section>
  );
}
