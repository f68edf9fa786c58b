// The selection screen: which chats, photos and dates the next sync takes from the opened backup.

import { useNavigate } from 'react-router';
import { ROUTES } from '../../state/routes';
import { Button } from '../../ui/Button';
import { Icon } from '../../ui/Icon';
import { PageHeader } from '../../ui/PageHeader';
import { TabStrip, type TabItem } from '../../ui/TabStrip';
import { MacMessagesShortcut } from '../discovery/MacMessagesShortcut';
import { DateRangeCard } from '../../selection/blocks/DateRangeCard';
import { NoticeStack } from '../../selection/blocks/NoticeStack';
import { NewContentSummaryCard, mergeSummaryCounts } from '../../selection/data/NewContentSummaryCard';
import { AccountInfoNotice, FullDiskAccessNotice } from '../../selection/data/notices';
import { ConfirmDialog } from './ConfirmDialog';
import { OpenBackup } from './OpenBackup';
import { SelectionBar } from './SelectionBar';
import { FirstUseGuidance, PartialBackupChip, StaleBackupNotice } from './SelectionNotices';
import { SelectionTabPanel } from './SelectionTabPanel';
import { useSelectionScreen, type SelectionScreenState, type Tab } from './useSelectionScreen';
import './SelectionScreen.css';

function accountNotices(s: SelectionScreenState) {
  return [
    s.data.macAccessMissing && <FullDiskAccessNotice key="fda" />,
    s.data.profileStatus === 'failed' && (
      <AccountInfoNotice key="account" onRetry={() => void s.data.refetchProfile()} retrying={s.data.retryingProfile} />
    ),
  ];
}

function sourceTabs(s: SelectionScreenState): TabItem<Tab>[] {
  const meta = (selected: number, total: number) => `${selected.toLocaleString()} of ${total.toLocaleString()} selected`;
  const all: TabItem<Tab>[] = [
    { id: 'imessage', icon: 'imessage', label: 'iMessage', meta: meta(s.chosenIm.length, s.keptIm.length) },
    { id: 'whatsapp', icon: 'whatsapp', label: 'WhatsApp', meta: meta(s.chosenWa.length, s.keptWa.length) },
    { id: 'gallery', icon: 'image', label: 'Photos', meta: meta(s.photoCount, s.library.photoTotal) },
  ];
  return all.filter((tab) => s.tabs.includes(tab.id));
}

export function SelectionScreen() {
  const navigate = useNavigate();
  const s = useSelectionScreen();
  const { completeness, ageDays } = s;

  const helpButton = (
    <Button variant="ghost" size="square" aria-label="Open Help" title="Open Help" onClick={() => navigate(ROUTES.HELP)}>
      <Icon name="help" size={16} />
    </Button>
  );

  if (s.summaryShown) {
    return (
      <div className="qm-selection">
        <PageHeader title="New content found" actions={helpButton} />
        <div className="qm-scroll qm-selection__body qm-selection__body--summary">
          <NoticeStack notices={accountNotices(s)} />
          <NewContentSummaryCard
            counts={mergeSummaryCounts(s.data.counts, s.data.newContentCounts)}
            galleryBreakdown={s.data.galleryBreakdown}
            galleryPendingRetry={s.data.galleryPendingRetry}
            newPhotos={s.data.newContentCounts?.photos}
            available={s.data.available}
            profileStatus={s.data.profileStatus}
            countsLoading={s.data.countsLoading}
            unreadable={s.data.counts?.unreadable}
            onContinue={s.closeSummary}
            onBackToDiscovery={() => navigate(ROUTES.DISCOVERY)}
            onRetry={() => void s.data.refetchProfile()}
            retrying={s.data.retryingProfile}
          />
        </div>
      </div>
    );
  }

  const pickerNotices = [
    ...accountNotices(s),
    completeness?.takenAt && ageDays !== null && ageDays >= 1 && !s.staleDismissed && (
      <StaleBackupNotice
        key="stale"
        takenAt={completeness.takenAt}
        days={ageDays}
        onUpdate={() => navigate(ROUTES.DISCOVERY, { state: { freshBackup: true } })}
        onDismiss={s.dismissStale}
      />
    ),
    completeness && !completeness.complete && <PartialBackupChip key="partial" presentRatio={completeness.presentRatio} />,
    !s.guidanceDismissed && <FirstUseGuidance key="guidance" onDismiss={s.dismissGuidance} />,
  ];

  return (
    <div className="qm-selection qm-selection--picker">
      <PageHeader
        title="Choose what to sync"
        subtitle={!s.macMode && s.backupPath ? <OpenBackup backupPath={s.backupPath} /> : undefined}
        actions={
          <>
            {!s.macMode && <MacMessagesShortcut />}
            {helpButton}
          </>
        }
      />
      <div className="qm-scroll qm-selection__body">
        <div className="qm-selection__notices">
          <NoticeStack notices={pickerNotices} />
        </div>
        <DateRangeCard value={s.range} greyed={s.greyed} onChange={s.setRange} />
        <TabStrip
          label="Sources"
          data-tour="selective-tabs"
          idPrefix="selection-tab-"
          tabs={sourceTabs(s)}
          active={s.activeTab}
          onSelect={s.setTab}
        />
        <div role="tabpanel" aria-labelledby={`selection-tab-${s.activeTab}`}>
          <SelectionTabPanel s={s} />
        </div>
      </div>
      <SelectionBar s={s} />
      {s.confirmOpen && (
        <ConfirmDialog
          imessage={s.chosenIm}
          whatsapp={s.chosenWa}
          photos={s.photoCount}
          photoBytes={s.library.selectedSize}
          countsLoaded={s.listing.countsLoaded}
          rangeText={s.rangeText}
          startLabel={s.label}
          startDisabled={s.startDisabled}
          onStart={() => void s.start()}
          onClose={() => s.setConfirmOpen(false)}
        />
      )}
    </div>
  );
}
