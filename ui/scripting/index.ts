// The script runtime shared by the LED stream and the screen's script widgets.
import { ScriptRunner, type RunnerOptions } from './runner';
import { scriptTrust } from './trust';
import { startScriptWorker } from './worker-factory';

export { ScriptRunner, FRAME_DEADLINE_MS, type RunOutcome, type RunnerStatus, type WorkerLike } from './runner';
export { scriptTrust, ScriptTrust, TRUST_KEY, LEGACY_TRUST_KEY } from './trust';
export {
  channel,
  hsv,
  scriptMarkers,
  normaliseDecl,
  type ParamDecl,
  type ParamOption,
  type ScriptMarkers,
  type LedFrameInputs,
  type Rgb,
} from './core';
export type { CanvasFrameInputs } from './protocol';

/** A runner with its own worker, trusting what the shared trust set holds. */
export function createScriptRunner(options: Partial<RunnerOptions> = {}): ScriptRunner {
  return new ScriptRunner({
    makeWorker: startScriptWorker,
    isTrusted: (src) => scriptTrust().has(src),
    announcesReady: true,
    ...options,
  });
}
