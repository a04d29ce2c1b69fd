// Start-up of the account features: the browser's sign-in return, else one restore; the update check.
import { useAuthStore } from './stores/auth';
import { useUpdateStore } from './stores/update';

let started = false;

export function startAccountServices(): void {
  if (started) return;
  started = true;
  const auth = useAuthStore();
  void auth
    .handleWebCallback()
    .then((signedIn) => (signedIn ? undefined : auth.restore()))
    .catch(() => undefined);
  useUpdateStore().tryAutoCheckOnStartup();
}
