// The worker is bundled inline and started from a Blob URL: the host's custom scheme need not
// serve worker scripts, and the page build stays one bundle.
import ScriptWorker from './worker?worker&inline';
import type { WorkerLike } from './runner';

export const startScriptWorker = (): WorkerLike => new ScriptWorker() as WorkerLike;
