// Where an imported file goes below a destination folder (download, history or
// error folder). The native copy and move keep a file's own name and replace a file
// of that name, and a CD names the images of every series folder alike (IM000001 in
// each). Files of one import that share a name therefore keep the folders they sit
// in below the folder that all files of the import share, so that none replaces
// another and a series stays together; a name that occurs once goes straight into
// the destination folder.

interface Located {
  path: string;
}

function finalComponent(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

function parentSegments(path: string): string[] {
  return path.slice(0, path.lastIndexOf("/")).split("/");
}

function sharedPrefixLength(lists: string[][]): number {
  if (lists.length === 0) return 0;
  let length = 0;
  while (lists.every((list) => length < list.length && list[length] === lists[0][length])) length += 1;
  return length;
}

// The subfolder (relative, "" for none) each file's path is to be filed under.
export function subfoldersFor(files: readonly Located[]): Map<string, string> {
  const byName = new Map<string, string[]>();
  for (const { path } of files) {
    const name = finalComponent(path);
    const alike = byName.get(name);
    if (alike) alike.push(path);
    else byName.set(name, [path]);
  }
  const shared = sharedPrefixLength(files.map(({ path }) => parentSegments(path)));
  const subfolders = new Map<string, string>();
  for (const paths of byName.values()) {
    for (const path of paths) {
      subfolders.set(path, paths.length === 1 ? "" : parentSegments(path).slice(shared).join("/"));
    }
  }
  return subfolders;
}

// The folder to hand to the copy or the move: the destination, or a subfolder of it.
export function folderBelow(destDir: string, subfolder: string): string {
  return subfolder === "" ? destDir : `${destDir.replace(/\/+$/, "")}/${subfolder}`;
}
