// The help search: titles and keywords first, then the symptoms of fixes and the questions, whose
// first hit opens by itself. Article bodies, fixes and answers are not searched.

import type { HelpArticle } from './articles';

export interface HelpSearchResult {
  articles: HelpArticle[];
  // Item keys "{article id}/{item index}" opened because the search hit them.
  autoOpen: Set<string>;
}

export const itemKey = (articleId: string, index: number) => `${articleId}/${index}`;

// Null when there is nothing to search for.
export function searchHelp(articles: readonly HelpArticle[], text: string): HelpSearchResult | null {
  const query = text.trim().toLowerCase();
  if (query === '') return null;
  const result: HelpSearchResult = { articles: [], autoOpen: new Set() };
  for (const article of articles) {
    if (`${article.title} ${article.keywords}`.toLowerCase().includes(query)) {
      result.articles.push(article);
      continue;
    }
    if (article.kind === 'prose') continue;
    const lines = article.kind === 'troubleshoot' ? article.items.map((i) => i.symptom) : article.items.map((i) => i.q);
    const hit = lines.findIndex((line) => line.toLowerCase().includes(query));
    if (hit < 0) continue;
    result.articles.push(article);
    result.autoOpen.add(itemKey(article.id, hit));
  }
  return result;
}
