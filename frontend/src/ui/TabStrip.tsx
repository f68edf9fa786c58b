// A row of tabs on a cream track, each with a label and an optional line under it (a count).

import type { ReactNode } from 'react';
import { Icon, type IconName } from './Icon';
import './TabStrip.css';

export interface TabItem<Id extends string> {
  id: Id;
  label: string;
  icon?: IconName;
  /** A second, smaller line under the label. */
  meta?: ReactNode;
}

export interface TabStripProps<Id extends string> {
  label: string;
  tabs: readonly TabItem<Id>[];
  active: Id;
  onSelect: (id: Id) => void;
  /** Each tab's element id is this prefix plus the tab's id, for the panel's aria-labelledby. */
  idPrefix: string;
  'data-tour'?: string;
}

export function TabStrip<Id extends string>({ label, tabs, active, onSelect, idPrefix, ...rest }: TabStripProps<Id>) {
  return (
    <div role="tablist" aria-label={label} className="qm-tabs" {...rest}>
      {tabs.map((tab) => {
        const selected = tab.id === active;
        return (
          <button
            key={tab.id}
            type="button"
            role="tab"
            id={idPrefix + tab.id}
            aria-selected={selected}
            className="qm-tabs__tab"
            onClick={() => onSelect(tab.id)}
          >
            <span className="qm-tabs__label">
              {tab.icon && <Icon name={tab.icon} size={15} />}
              {tab.label}
            </span>
            {tab.meta !== undefined && <span className="qm-mono qm-tabs__meta">{tab.meta}</span>}
          </button>
        );
      })}
    </div>
  );
}
