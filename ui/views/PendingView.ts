import { defineComponent } from 'vue';

// Routes whose views are built in later work render nothing until then.
export default defineComponent({
  name: 'PendingView',
  render: () => null,
});
