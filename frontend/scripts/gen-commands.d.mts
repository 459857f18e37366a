export interface TableArg {
  key: string;
  type: string;
  record: string | null;
}
export interface TableCommand {
  name: string;
  args: TableArg[];
}
export function parseCommandTable(text: string): TableCommand[];
export function renderCommands(commands: TableCommand[]): string;
