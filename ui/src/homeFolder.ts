import { invoke } from "./bridge";

// The user's home folder as the program knows it, or null when it cannot tell (the
// checks of the working folders then know the usual places only).
export async function homeFolder(): Promise<string | null> {
  try {
    const home = await invoke<unknown>("get_home_dir");
    return typeof home === "string" && home.startsWith("/") ? home : null;
  } catch {
    return null;
  }
}
