// The page's entry: starts compiling the device layer, then loads the page itself (a chunk of its
// own, so that this one is evaluated before the page's code is parsed).
import { startWasmCompile } from '../device/early-compile';

startWasmCompile();
void import('./main');
