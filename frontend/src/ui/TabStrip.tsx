// A row of tabs on a cream track, each with a label and an optional line under it (a count). The
// arrow keys, Home and End move between tabs as a tablist should.

import { useRef, type KeyboardEvent, type ReactNode } from 'react';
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
  const strip = useRef<HTMLDivElement>(null);
  const onKeyDown = (event: KeyboardEvent) => {
    const at = tabs.findIndex((t) => t.id === active);
    const last = tabs.length - 1;
    const to = { ArrowRight: at === last ? 0 : at + 1, ArrowLeft: at === 0 ? last : at - 1, Home: 0, End: last }[event.key];
    if (to === undefined) return;
    event.preventDefault();
    onSelect(tabs[to].id);
    strip.current?.querySelectorAll<HTMLElement>('[role="tab"]')[to]?.focus();
  };
  return (
    <div ref={strip} role="tablist" aria-label={label} className="qm-tabs" onKeyDown={onKeyDown} {...rest}>
      {tabs.map((tab) => {
        const selected = tab.id === active;
        return (
          <button
            key={tab.id}
            type="button"
            role="tab"
            id={idPrefix + tab.id}
            aria-selected={selected}
            tabIndex={selected ? 0 : -1}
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
