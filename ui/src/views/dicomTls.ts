// The TLS options of a DICOM call: null means plain TCP. A path left empty means none
// (the system's trust store, no certificate of our own); the host check is on unless
// switched off.
export interface TlsRequest {
  caFile: string | null;
  certFile: string | null;
  keyFile: string | null;
  checkHost: boolean;
}

// The TLS settings as they are stored, or as the form holds them.
export interface TlsSettings {
  dicomTls?: boolean | null;
  dicomTlsCaFile?: string | null;
  dicomTlsCertFile?: string | null;
  dicomTlsKeyFile?: string | null;
  dicomTlsCheckHost?: boolean | null;
}

function pathOrNull(value: string | null | undefined): string | null {
  const trimmed = (value ?? "").trim();
  return trimmed === "" ? null : trimmed;
}

export function tlsRequest(settings: TlsSettings): TlsRequest | null {
  if (settings.dicomTls !== true) return null;
  return {
    caFile: pathOrNull(settings.dicomTlsCaFile),
    certFile: pathOrNull(settings.dicomTlsCertFile),
    keyFile: pathOrNull(settings.dicomTlsKeyFile),
    checkHost: settings.dicomTlsCheckHost !== false,
  };
}

// The `tls` key of a DICOM call: left out for plain TCP, so a node without TLS gets the
// very request it always got.
export function tlsKeyOf(settings: TlsSettings): { tls?: TlsRequest } {
  const tls = tlsRequest(settings);
  return tls ? { tls } : {};
}

// Refusal of a private key that other users may read: the program runs unattended, so
// its key has no password, and the file's permissions are all that guard it.
export function readableKeyText(path: string): string {
  return `Der private Schlüssel ${path} ist für andere Benutzer lesbar (chmod 600)`;
}
