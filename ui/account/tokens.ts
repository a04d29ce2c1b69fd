// Token responses and profiles as the identity server words them (several spellings accepted).
export interface TokenSet {
  accessToken: string;
  expiresAt: number;
  refreshToken: string | null;
}

export interface Profile {
  userId: string;
  userName: string;
  email: string;
  displayName: string;
  avatarUrl: string;
  roles: string[];
  permissions: string[];
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);

const firstText = (...values: unknown[]): string => {
  for (const v of values) if (typeof v === 'string' && v.trim()) return v.trim();
  return '';
};

export function parseTokenResponse(body: unknown, now = Date.now()): TokenSet {
  const o = isObj(body) ? body : {};
  const access = firstText(o.access_token, o.accessToken, o.AccessToken);
  const rawLife = o.expires_in ?? o.expiresIn ?? o.ExpiresIn;
  const life =
    typeof rawLife === 'number' ? rawLife : typeof rawLife === 'string' && rawLife.trim() ? Number(rawLife) : NaN;
  if (!access || !Number.isFinite(life) || life <= 0) throw new Error('invalid_token_response');
  const refresh = firstText(o.refresh_token, o.refreshToken, o.RefreshToken);
  return { accessToken: access, expiresAt: now + life * 1000, refreshToken: refresh || null };
}

/** "iam_{status}_{reason}": the JSON body's error or message, else the status. */
export function iamError(status: number, body: unknown): Error {
  const o = isObj(body) ? body : {};
  const reason = firstText(o.error, o.message) || String(status);
  return new Error(`iam_${status}_${reason}`);
}

/** The reason part of an iam_ error, when the server said one. */
export function iamReason(message: string): string | null {
  const m = /^iam_\d+_(.+)$/.exec(message);
  return m ? (m[1] ?? null) : null;
}

export function tokenClaims(token: string): Obj {
  const middle = token.split('.')[1];
  if (!middle) return {};
  try {
    const b64 = middle.replace(/-/g, '+').replace(/_/g, '/');
    const bin = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4));
    const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    const claims: unknown = JSON.parse(new TextDecoder().decode(bytes));
    return isObj(claims) ? claims : {};
  } catch {
    return {};
  }
}

const textList = (...values: unknown[]): string[] => {
  const out: string[] = [];
  for (const v of values) {
    const items = Array.isArray(v) ? v : typeof v === 'string' ? [v] : [];
    for (const item of items) {
      if (typeof item !== 'string') continue;
      const t = item.trim();
      if (t && !out.includes(t)) out.push(t);
    }
  }
  return out;
};

export function parseProfile(body: unknown, accessToken: string): Profile {
  const outer = isObj(body) ? body : {};
  const u: Obj = isObj(outer.user) ? outer.user : isObj(outer.User) ? outer.User : outer;
  const c = tokenClaims(accessToken);
  const pick = (...keys: string[]) => firstText(...keys.map((k) => u[k]), ...keys.map((k) => c[k]));
  const userName = pick('userName', 'UserName', 'username', 'unique_name');
  const displayName = firstText(
    u.displayName,
    u.DisplayName,
    u.display_name,
    c.displayName,
    c.DisplayName,
    c.display_name,
    c.name,
  );
  const lists = (name: string) => {
    const cap = name.charAt(0).toUpperCase() + name.slice(1);
    const keys = [name, `${name}s`, cap, `${cap}s`];
    return textList(...keys.map((k) => u[k]), ...keys.map((k) => c[k]));
  };
  return {
    userId: pick('userId', 'UserId', 'sub'),
    userName,
    email: pick('email', 'Email'),
    displayName: displayName || userName,
    avatarUrl: pick('avatarUrl', 'AvatarUrl'),
    roles: lists('role'),
    permissions: lists('permission'),
  };
}
