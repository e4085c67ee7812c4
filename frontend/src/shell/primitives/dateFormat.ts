// One Intl.DateTimeFormat per set of options, made at its first use: making one
// costs far more than formatting with it, and lists format a date per row.
const formatters = new Map<string, Intl.DateTimeFormat>();

// What Date's toLocaleString shows when no options are given.
export const DATE_AND_TIME: Intl.DateTimeFormatOptions = {
  year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "numeric", second: "numeric",
};

export function dateFormatter(options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = JSON.stringify(options);
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(undefined, options);
    formatters.set(key, formatter);
  }
  return formatter;
}

// The user's locale, as Date's toLocale* methods give it (an invalid date
// reads "Invalid Date" there too, where a formatter would throw), from a kept formatter.
export function formatDate(value: Date | number | string, options: Intl.DateTimeFormatOptions = DATE_AND_TIME): string {
  const time = value instanceof Date ? value.getTime() : typeof value === "number" ? value : new Date(value).getTime();
  return Number.isNaN(time) ? "Invalid Date" : dateFormatter(options).format(time);
}
