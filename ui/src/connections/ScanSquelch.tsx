import { NeedleMeter } from '../widgets/NeedleMeter';
import { SegmentBar } from '../widgets/SegmentBar';
import { squelch } from './model';
import type { DetectionMap } from '../console/model';

/** How many of the four well-known servers the last scan found. */
export function ScanSquelch({ found, scanning }: { found: DetectionMap; scanning: boolean }) {
  const reading = squelch(found, scanning);
  return (
    <div className="squelch" data-testid="scan-squelch">
      <NeedleMeter value={reading.fraction} lit={reading.fraction > 0} sweeping={scanning} label="SQUELCH" size={84} />
      <div className="squelch__side">
        <span
          className={`squelch__words${scanning ? ' pulse' : ''}${reading.fraction > 0 ? ' squelch__words--locked' : ''}`}
          data-testid="squelch-words"
        >
          {reading.words}
        </span>
        <SegmentBar value={reading.fraction} segments={4} height={7} />
      </div>
    </div>
  );
}
