// What the configuration views of one model share: its store, capabilities and the layer shown.
import { computed } from 'vue';
import { useRoute } from 'vue-router';
import { layersOf, editLayerIndex, type LayerConfig } from '../../config/types';
import { capabilitiesOf, type ProductKey } from '../../services/products';
import { useModelStore } from '../../stores/model-store';
import { modelOfRouteName } from '../../shell/router';

export function useConfigView() {
  const route = useRoute();
  const model = computed<ProductKey>(() => modelOfRouteName(route.name) ?? 'v3');
  const caps = computed(() => capabilitiesOf(model.value));
  const store = computed(() => useModelStore(model.value));
  const config = computed(() => store.value.workingConfig);
  const layerIndex = computed(() => {
    const session = store.value.activeSession;
    return editLayerIndex(config.value, session?.currentLayerIndex);
  });
  const layer = computed<LayerConfig | null>(() => layersOf(config.value)[layerIndex.value] ?? null);
  /** Analog keys with travel settings (the V2 SE's side keys included; the encoder excluded). */
  const keyTotal = computed(() => layer.value?.keyRtConfigs.length ?? caps.value.keyCount);
  const selected = computed(() => [...(store.value.activeSession?.selectedKeys ?? [])].sort((a, b) => a - b));
  return { model, caps, store, config, layerIndex, layer, keyTotal, selected };
}
