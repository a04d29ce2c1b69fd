import type { Router } from 'vue-router';

// Stores that navigate (first-device routing) reach the router through here, not through inject.
let router: Router | null = null;

export function setAppRouter(r: Router | null): void {
  router = r;
}

export function appRouter(): Router | null {
  return router;
}
