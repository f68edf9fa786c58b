// What the active source tab shows: the photo library, or the chat list once it is loaded.

import { Loader } from '../../ui/Loader';
import { ChatPicker } from '../../selection/chats/ChatPicker';
import type { ChatSource } from '../../selection/chats/chatRules';
import { PhotosTab } from '../../selection/photos/PhotosTab';
import type { SelectionScreenState } from './useSelectionScreen';

export function SelectionTabPanel({ s }: { s: SelectionScreenState }) {
  if (s.activeTab === 'gallery') return <PhotosTab library={s.library} />;
  if (s.listing.loading) {
    const captions = s.rangeActive
      ? [`FILTERING ${s.rangeText.toUpperCase()}…`, 'SCANNING IMESSAGE…', 'SCANNING WHATSAPP…']
      : ['LOADING CONVERSATIONS…', 'READING YOUR BACKUP…', 'COUNTING MESSAGES…'];
    return (
      <div className="qm-selection-loading">
        <Loader size={32} messages={captions} />
        {s.rangeActive && (
          <p className="qm-selection-loading__text">
            Scanning iMessage and WhatsApp for messages in this range. Large backups can take a moment.
          </p>
        )}
      </div>
    );
  }
  if (s.listing.error !== null) {
    return (
      <p role="alert" className="qm-selection-error">
        Could not load conversations. Check the backup path and try again.
      </p>
    );
  }
  const source: ChatSource = s.activeTab;
  const im = source === 'imessage';
  return (
    <ChatPicker
      source={source}
      chats={im ? s.listing.imessage : s.listing.whatsapp}
      selected={im ? s.selectedIm : s.selectedWa}
      onSelectedChange={(next) => s.changeChats(source, next)}
      sync={im ? s.mapsIm : s.mapsWa}
      search={s.search[source]}
      onSearchChange={(text) => s.setSearchFor(source, text)}
      rowsShown={s.rowsShown}
      onShowMore={s.showMoreRows}
      countsLoaded={s.listing.countsLoaded}
      range={s.bounds}
      macMode={s.macMode}
      sort={s.sort}
      sortChosen={s.sortChosen}
      scrolledDuringLoad={s.listing.scrolledDuringLoad}
      onSortChange={s.chooseSort}
      recentRuns={s.recentRuns}
      unreadable={s.listing.unreadable[source]}
    />
  );
}
