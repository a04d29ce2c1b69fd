// The library of saved widgets ("我的组件"), kept in local storage.
import { defineStore } from 'pinia';
import { ref, watch } from 'vue';
import { componentFile, parseComponentFile } from './layout';
import type { SavedComponent, Widget } from './types';

export const COMPONENTS_KEY = 'veltrix:screen-components:v1';

function load(): SavedComponent[] {
  try {
    const raw: unknown = JSON.parse(globalThis.localStorage?.getItem(COMPONENTS_KEY) ?? '[]');
    return Array.isArray(raw) ? (raw as SavedComponent[]) : [];
  } catch {
    return [];
  }
}

const newId = () => `comp-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;

export const useScreenComponentsStore = defineStore('v3-screen-components', () => {
  const components = ref<SavedComponent[]>(load());
  watch(components, (v) => globalThis.localStorage?.setItem(COMPONENTS_KEY, JSON.stringify(v)), { deep: true });

  function saveFromWidget(widget: Widget, name: string): SavedComponent {
    const c: SavedComponent = {
      id: newId(),
      name,
      type: widget.type,
      w: widget.rect.w,
      h: widget.rect.h,
      config: JSON.parse(JSON.stringify(widget.config ?? {})) as SavedComponent['config'],
      style: JSON.parse(JSON.stringify(widget.style ?? {})) as SavedComponent['style'],
    };
    components.value.push(c);
    return c;
  }

  function remove(id: string): void {
    components.value = components.value.filter((c) => c.id !== id);
  }

  function rename(id: string, name: string): void {
    const c = components.value.find((x) => x.id === id);
    if (c && name.trim()) c.name = name.trim();
  }

  const toFileJson = (c: SavedComponent): string => componentFile(c);

  /** The imported component, or null when the file is not one. */
  function importFromJson(text: string): SavedComponent | null {
    const parsed = parseComponentFile(text);
    if (parsed === 'format') return null;
    const c = { ...parsed, id: newId() };
    components.value.push(c);
    return c;
  }

  return { components, saveFromWidget, remove, rename, toFileJson, importFromJson };
});
