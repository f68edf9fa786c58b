// The help centre's state: the article an address or a tile opened, the folded sections, the opened
// items, the search, and the log export.

import { useEffect, useMemo, useRef, useState } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { detectPlatform } from '../../core/platform';
import { ROUTES } from '../../state/routes';
import { useToast } from '../../ui/ToastService';
import { articleById, helpArticlesFor, type HelpArticle } from './articles';
import { exportLogsToFile } from './exportLogs';
import { searchHelp } from './search';

function toggled(set: Set<string>, key: string): Set<string> {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

function without(set: Set<string>, key: string): Set<string> {
  if (!set.has(key)) return set;
  const next = new Set(set);
  next.delete(key);
  return next;
}

interface Address {
  fragment: string;
  scrollTick: unknown;
}

export function useHelpScreen() {
  const location = useLocation();
  const navigate = useNavigate();
  const toast = useToast();
  const articles = useMemo(() => helpArticlesFor(detectPlatform()), []);
  const [selected, setSelected] = useState<string | null>(null);
  const [collapsed, setCollapsed] = useState<Set<string>>(() => new Set());
  const [opened, setOpened] = useState<Set<string>>(() => new Set());
  const [search, setSearch] = useState('');
  const [exporting, setExporting] = useState(false);
  const exportingNow = useRef(false);
  const scroller = useRef<HTMLDivElement>(null);

  const fragment = decodeURIComponent(location.hash.replace(/^#/, ''));
  const scrollTick = (location.state as { scrollTick?: unknown } | null)?.scrollTick;
  const target = fragment === '' ? undefined : articleById(fragment, articles);

  // An address naming an article opens it, unfolded and without the search; a new tick does so again
  // for the article already shown.
  const [address, setAddress] = useState<Address | null>(null);
  if (address === null || address.fragment !== fragment || address.scrollTick !== scrollTick) {
    setAddress({ fragment, scrollTick });
    if (target) {
      setSearch('');
      setSelected(target.id);
      setCollapsed((c) => without(c, target.id));
    }
  }

  const known = fragment === '' || target !== undefined;
  useEffect(() => {
    if (known && scroller.current) scroller.current.scrollTop = 0;
  }, [known, fragment, scrollTick]);

  const found = useMemo(() => searchHelp(articles, search), [articles, search]);
  const selectedArticle = selected === null ? undefined : articleById(selected, articles);
  const listed: HelpArticle[] | null = found ? found.articles : selectedArticle ? [selectedArticle] : null;

  const select = (id: string) => {
    setSelected(id);
    setCollapsed((c) => without(c, id));
    if (scroller.current) scroller.current.scrollTop = 0;
  };

  const back = () => {
    setSelected(null);
    navigate(ROUTES.HELP);
  };

  const exportLogs = () => {
    if (exportingNow.current) return;
    exportingNow.current = true;
    setExporting(true);
    void exportLogsToFile(toast, 'Help').finally(() => {
      exportingNow.current = false;
      setExporting(false);
    });
  };

  return {
    articles,
    scroller,
    search,
    setSearch,
    // Null on the index; the search's hits (maybe none) or the one article opened otherwise.
    listed,
    noMatch: found !== null && found.articles.length === 0,
    showingArticle: selected !== null,
    select,
    back,
    isOpen: (id: string) => !collapsed.has(id),
    toggleSection: (id: string) => setCollapsed((c) => toggled(c, id)),
    isItemOpen: (key: string) => opened.has(key) || (found?.autoOpen.has(key) ?? false),
    toggleItem: (key: string) => setOpened((o) => toggled(o, key)),
    exporting,
    exportLogs,
  };
}

export type HelpScreenState = ReturnType<typeof useHelpScreen>;
