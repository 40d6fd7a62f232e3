// Reads a whole file through the host: the host hands out a one-time address for
// the path and the page fetches the bytes from it, which keeps large files out of
// the message channel.
import { fileAddress } from "../bridge";

export async function readFileBlob(path: string): Promise<Blob> {
  const url = await fileAddress(path);
  let response: Response;
  try {
    response = await fetch(url);
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
  if (!response.ok) throw (await response.text()) || `HTTP ${response.status}`;
  return response.blob();
}

export async function readFileBytes(path: string): Promise<Uint8Array> {
  const blob = await readFileBlob(path);
  return new Uint8Array(await blob.arrayBuffer());
}
