export default {
  app: { name: 'Veltrix' },
};
