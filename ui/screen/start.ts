// What the screen needs from page start: the stream store (auto-stream watches for its keypads
// before the view is ever opened) and the picture store (it prefetches after connecting).
import type { Pinia } from 'pinia';
import { useScreenImageStore } from './image-store';
import { useScreenStreamStore } from './stream-store';

export function startScreenStores(pinia: Pinia): void {
  useScreenStreamStore(pinia);
  useScreenImageStore(pinia);
}
