// The shape of the guide's articles.

import type { ReactNode } from 'react';

export type ArticleTone = 'sage' | 'sky' | 'gold' | 'mauve' | 'teal' | 'slate' | 'violet';

interface ArticleBase {
  id: string;
  title: string;
  icon: string;
  // The article's colour on its tile, its header and the pieces of its body (tones.css).
  tone: ArticleTone;
  keywords: string;
  blurb: string;
}

export interface TroubleshootItem {
  symptom: string;
  fix: ReactNode;
}

export interface FaqItem {
  q: string;
  a: ReactNode;
}

export type HelpArticle =
  | (ArticleBase & { kind: 'prose'; body: ReactNode })
  | (ArticleBase & { kind: 'troubleshoot'; intro: ReactNode; items: TroubleshootItem[] })
  | (ArticleBase & { kind: 'faq'; items: FaqItem[] });
