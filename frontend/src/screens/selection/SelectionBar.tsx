// The bar along the bottom of the picker: what is selected, over which dates, and the start button.

import { Button } from '../../ui/Button';
import { formatBytes, outOfRangeText, selectedParts } from './selectionModel';
import type { SelectionScreenState } from './useSelectionScreen';

export function SelectionBar({ s }: { s: SelectionScreenState }) {
  return (
    <div data-testid="selection-bar" className="qm-selection-bar">
      <div className="qm-selection-bar__summary">
        {s.totalSelected > 0 ? (
          <>
            <div className="qm-selection-bar__line">
              <span className="qm-selection-bar__count">{selectedParts(s.chosenIm.length, s.chosenWa.length, s.photoCount)} selected</span>
              <span className="qm-selection-bar__range">· {s.rangeText}</span>
              {s.library.selectedSize > 0 && <span className="qm-mono qm-selection-bar__note">~{formatBytes(s.library.selectedSize)}</span>}
            </div>
            {s.syncedNote && <div className="qm-selection-bar__note">{s.syncedNote}</div>}
          </>
        ) : (
          <span data-testid="selection-bar-empty" className="qm-selection-bar__empty">
            {s.pickedOutsideRange ? outOfRangeText(s.rangeText) : 'Nothing selected yet — tick the chats or photos you want to quill.'}
          </span>
        )}
      </div>
      <div className="qm-selection-bar__actions">
        {(s.totalSelected > 0 || s.pickedOutsideRange) && (
          <Button variant="ghost" onClick={s.clearSelection}>
            Clear selection
          </Button>
        )}
        <Button variant="gold" data-tour="selective-quill" disabled={s.startDisabled} onClick={() => s.setConfirmOpen(true)}>
          {s.label}
        </Button>
      </div>
    </div>
  );
}
