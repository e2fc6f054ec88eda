// Stand-in for the collection state until collections arrive: it holds no collection and never has
// a write running, so the frame and the backup group can already ask it what they will ask later.

import { createContext, useContext, type ReactNode } from 'react';

export interface CollectionWritesValue {
  hasPendingWrites: boolean;
  waitForPendingWrites: () => Promise<void>;
}

const IDLE: CollectionWritesValue = {
  hasPendingWrites: false,
  waitForPendingWrites: () => Promise.resolve(),
};

const CollectionContext = createContext<CollectionWritesValue | null>(null);

export function CollectionProvider({ children }: { children: ReactNode }) {
  return <CollectionContext.Provider value={IDLE}>{children}</CollectionContext.Provider>;
}

export function useCollections(): CollectionWritesValue {
  const value = useContext(CollectionContext);
  if (!value) throw new Error('useCollections doit être utilisé dans CollectionProvider');
  return value;
}
